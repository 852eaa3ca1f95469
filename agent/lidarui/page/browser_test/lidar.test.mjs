// The bench console page's browser tests, sharing the console's harness.
import { after } from 'node:test';

import { closeBrowser, skipReason } from '../../../server/browser_test/lib/browser.mjs';
import { stopAll } from '../../../server/browser_test/lib/envs.mjs';

import './journeys/stubs.mjs';
import './journeys/screens.mjs';
import './journeys/program.mjs';

if (skipReason) console.log(`# every journey skipped: ${skipReason}`);

after(async () => {
  await closeBrowser();
  await stopAll();
});
