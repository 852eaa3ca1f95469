// Every page in every language at a desktop and a narrow width: a screenshot
// for a person to look at, no sideways scrolling when narrow, and no key
// name where a translated text belongs.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { openPage, skipReason, until } from '../lib/browser.mjs';
import { englishKeys } from '../lib/console.mjs';
import { CONFIGURED, sharedEnv } from '../lib/envs.mjs';

const PAGES = [
  ['overview', '/'], ['printers', '/printers'], ['settings', '/settings'], ['websocket', '/websocket'],
  ['scale', '/scale'], ['scale-setup', '/scale-setup'], ['scale-debug', '/scale-debug'],
  ['dimension', '/dimension'], ['logs', '/logs'], ['sentry', '/sentry'],
];
const LANGS = ['en', 'th', 'zh-TW'];
const WIDTHS = [1280, 520];
// Key names look like "group.name"; these groups are the table's.
const KEY_LIKE = /\b(?:common|status|disabled|nav|setup|update|toast|overview|printers|settings|ws|scale|guide|debug|logs|sentry|dim)\.[a-z][A-Za-z0-9]*\b/;

describe('Screenshots', { skip: skipReason || false }, () => {
  it('every page in en, th and zh-TW at 1280 and 520 px', async (t) => {
    const env = await sharedEnv(CONFIGURED);
    const dir = process.env.ZENU_SCREENS_DIR || join(process.cwd(), 'console-screens');
    mkdirSync(dir, { recursive: true });
    const faults = [];
    for (const lang of LANGS) {
      // Each page is loaded once per language and looked at in both widths.
      const { context, page, problems } = await openPage({ viewport: { width: WIDTHS[0], height: 900 }, lang });
      try {
        for (const [name, path] of PAGES) {
          problems.length = 0;
          await page.setViewportSize({ width: WIDTHS[0], height: 900 });
          await page.goto(env.page(path));
          // The page clock holds the pollers still, so the page settles.
          await page.settle();
          await until(page, () => document.fonts.status === 'loaded', null, 'fonts');
          const keys = await englishKeys(page);
          for (const width of WIDTHS) {
            const where = `${path} ${lang} ${width}px`;
            await page.setViewportSize({ width, height: 900 });
            await page.screenshot({ path: join(dir, `${name}-${lang}-${width}.png`), fullPage: true });
            const seen = await page.evaluate(() => ({
              lang: document.documentElement.lang,
              scroll: document.documentElement.scrollWidth - window.innerWidth,
              text: document.body.innerText,
            }));
            if (width <= 520 && seen.scroll > 0) faults.push(`${where}: scrolls sideways by ${seen.scroll} px`);
            const shownKey = keys.find((k) => seen.text.includes(k)) ?? seen.text.match(KEY_LIKE)?.[0];
            if (shownKey) faults.push(`${where}: shows the key name ${shownKey}`);
            if (seen.lang !== lang) faults.push(`${where}: document language ${seen.lang}`);
          }
          faults.push(...problems.map((p) => `${path} ${lang}: ${p}`));
        }
      } finally {
        await context.close();
      }
    }
    t.diagnostic(`${PAGES.length * LANGS.length * WIDTHS.length} screenshots in ${dir}`);
    assert.deepEqual(faults, []);
  });
});
