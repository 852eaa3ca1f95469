// What the journeys need to know about the console's pages beyond the texts
// they show: where the translation table is and which routes they stand on.
// Each of these fails the journey when the thing is missing: a renamed
// global, a removed route or a server error is a fault, not a reason to skip.
import assert from 'node:assert/strict';

// The global that holds the shared script's translation table.
export const TABLE = 'I18N';

// The table's global name, once the page is seen to hold it with the three
// languages.
export async function tableName(page) {
  const ok = await page.evaluate(`(() => { try { const v = ${TABLE}; return !!(v && v.en && v.th && v['zh-TW']); } catch { return false; } })()`);
  assert.ok(ok, `the page holds no translation table ${TABLE} with en, th and zh-TW`);
  return TABLE;
}

// The English keys of the page's table.
export async function englishKeys(page) {
  const keys = await page.evaluate(`Object.keys(${await tableName(page)}.en)`);
  assert.ok(keys.length > 0, `the table ${TABLE} has no English keys`);
  return keys;
}

const SHARED = ['t', 'getLang', 'setLang', 'applyI18n', 'showToast'];

// The shared page scripts are there.
export async function assertSharedScripts(page) {
  const missing = await page.evaluate((names) => names.filter((f) => typeof window[f] !== 'function'), SHARED);
  assert.deepEqual(missing, [], `the page lacks the shared script functions ${missing.join(', ')}`);
}

// The console answers 200 to this GET.
export async function assertRoute(env, path) {
  const got = await env.api('GET', path);
  assert.equal(got.status, 200, `GET ${path}`);
}

// The check box of the row that names this printer (the nearest container of
// a check box whose text holds the name).
export async function rowCheckbox(page, name) {
  const i = await page.evaluate((n) => {
    const boxes = [...document.querySelectorAll('input[type=checkbox]')].filter((b) => b.offsetParent !== null);
    for (let k = 0; k < boxes.length; k++) {
      let el = boxes[k].parentElement;
      while (el && el.querySelectorAll('input[type=checkbox]').length === 1) {
        if (el.textContent.includes(n)) return k;
        el = el.parentElement;
      }
    }
    return -1;
  }, name);
  if (i < 0) throw new Error(`no check box beside the printer ${name}`);
  return page.locator('input[type=checkbox]:visible').nth(i);
}
