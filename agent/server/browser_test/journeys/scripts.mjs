// The shared script's translation fallbacks and the debug page's parsed
// view, asked in the page itself.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { skipReason, withPage } from '../lib/browser.mjs';
import { assertSharedScripts, tableName } from '../lib/console.mjs';
import { FIRST_RUN, sharedEnv } from '../lib/envs.mjs';

describe('Page scripts', { skip: skipReason || false }, () => {
  it('t and getLang fall back to English, then to the key', async () => {
    const env = await sharedEnv(FIRST_RUN);
    await withPage({}, async (page) => {
      await page.goto(env.page('/printers'));
      await assertSharedScripts(page);
      const table = await tableName(page);

      const cases = [
        { stored: null, lang: 'en' },
        { stored: 'xx', lang: 'en' },
        { stored: 'EN', lang: 'en' },
        { stored: 'th', lang: 'th' },
        { stored: 'zh-TW', lang: 'zh-TW' },
        { stored: 'zh', lang: 'en' },
      ];
      for (const c of cases) {
        await page.evaluate((s) => (s === null ? localStorage.removeItem('zenuprint_lang') : localStorage.setItem('zenuprint_lang', s)), c.stored);
        await page.reload();
        const got = await page.evaluate(() => ({ lang: getLang(), doc: document.documentElement.lang }));
        assert.deepEqual(got, { lang: c.lang, doc: c.lang }, `stored ${JSON.stringify(c.stored)}`);
      }

      // In Thai, a key the Thai table lacks shows the English text, and a key
      // that English lacks shows the key itself; setLang of an unknown
      // language stores English.
      const got = await page.evaluate(`(() => {
        const T = ${table};
        setLang('th');
        const key = Object.keys(T.en).find((k) => T.th[k] !== T.en[k] && !/[<{]/.test(T.en[k]));
        const thai = t(key);
        delete T.th[key];
        const out = { key, thai, english: T.en[key], fallback: t(key), unknown: t('no.such.key') };
        setLang('xx');
        out.stored = localStorage.getItem('zenuprint_lang');
        out.after = getLang();
        return out;
      })()`);
      assert.notEqual(got.thai, got.english, `the Thai text of ${got.key}`);
      assert.equal(got.fallback, got.english, `${got.key} removed from th falls back to English`);
      assert.equal(got.unknown, 'no.such.key');
      assert.equal(got.stored, 'en');
      assert.equal(got.after, 'en');
    });
  });

  it('the parsed view reads comma-separated, simple and failed lines', async () => {
    const env = await sharedEnv(FIRST_RUN);
    await withPage({}, async (page) => {
      await page.goto(env.page('/scale-debug'));
      assert.ok(await page.evaluate(() => typeof window.zenuParseLine === 'function'), 'the debug page has its parsed-view function');
      const rows = [
        { line: 'ST,NT,+0.100 kg', want: { value: 0.1, kind: 'debug.comma' } },
        { line: 'US,GS,- 1.5 kg', want: { value: -1.5, kind: 'debug.comma' } },
        { line: '+ 4.5', want: { value: 4.5, kind: 'debug.simple' } },
        { line: '  -12.25g  ', want: { value: -12.25, kind: 'debug.simple' } },
        { line: '1,2', want: { value: 1, kind: 'debug.simple' } },
        { line: 'abc', want: null },
        { line: 'a,b', want: null },
        { line: '', want: null },
      ];
      for (const r of rows) {
        assert.deepEqual(await page.evaluate((l) => window.zenuParseLine(l), r.line), r.want, JSON.stringify(r.line));
      }
    });
  });
});
