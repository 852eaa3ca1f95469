// What the journeys need to know about the console's pages beyond the texts
// they show: where the translation table is, which routes this build serves.

// Names under which the shared script may keep its translation table; the
// first that holds the three languages is used.
const TABLE_NAMES = ['I18N', 'TRANSLATIONS', 'translations', 'i18n', 'LANG', 'STRINGS', 'messages'];

// The global name of the translation table, or null when the page has none.
export async function tableName(page) {
  for (const n of TABLE_NAMES) {
    const ok = await page.evaluate(`(() => { try { const v = ${n}; return !!(v && v.en && v.th && v['zh-TW']); } catch { return false; } })()`);
    if (ok) return n;
  }
  return null;
}

// The English keys of the page's table (empty without one).
export async function englishKeys(page) {
  const n = await tableName(page);
  if (!n) return [];
  return page.evaluate(`Object.keys(${n}.en)`);
}

// Whether the shared page scripts (t, getLang, setLang, applyI18n) are there.
export function hasSharedScripts(page) {
  return page.evaluate(() => ['t', 'getLang', 'setLang', 'applyI18n', 'showToast'].every((f) => typeof window[f] === 'function'));
}

export async function hasScaleAPI(env) {
  return (await env.api('GET', '/api/scale-status')).status === 200;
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
