// The console's browser journeys, in one process so one Chromium serves them all.
import { after } from 'node:test';

import { closeBrowser, skipReason } from './lib/browser.mjs';
import { stopAll } from './lib/envs.mjs';

import './journeys/settings.mjs';
import './journeys/printers.mjs';
import './journeys/scale.mjs';
import './journeys/logs.mjs';
import './journeys/hostile.mjs';
import './journeys/dimension.mjs';
import './journeys/scripts.mjs';
import './journeys/screens.mjs';

if (skipReason) console.log(`# every journey skipped: ${skipReason}`);

after(async () => {
  await closeBrowser();
  await stopAll();
});
