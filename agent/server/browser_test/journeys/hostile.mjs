// Outside text is shown as text wherever it appears: a name that is markup
// shows literally, runs nothing and makes no element.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { skipReason, untilText, withPage } from '../lib/browser.mjs';
import { assertRoute, assertSharedScripts } from '../lib/console.mjs';
import { HOSTILE, HOSTILE_TEXT as X, sharedEnv } from '../lib/envs.mjs';

// The company is the markup itself; every other place gets the markup with a
// mark of its own after it, so each case finds its own text and not the
// company's in the top bar.
const CASES = [
  { what: 'company name in the badge and the overview', path: '/', text: X, atLeast: 2 },
  {
    what: 'printer name',
    path: '/printers',
    text: `${X}P`,
    setup: (env) => env.setPrinters(`${X}P\nOffice\nsystem default destination: Office\n`),
  },
  { what: 'WebSocket client name in the WebSocket log', path: '/websocket', text: `${X}W`, setup: (env) => env.wsClient(`${X}W`) },
  { what: 'WebSocket client name in the application log', path: '/logs', text: `${X}L`, setup: (env) => env.wsClient(`${X}L`) },
  {
    what: 'raw scale line on the debug page',
    path: '/scale-debug',
    text: `${X}S`,
    needs: (env) => assertRoute(env, '/api/scale-status'),
    setup: (env) => env.scaleWrite(`${X}S\r\n`),
    // The raw lines are polled once a second.
    tick: 1000,
  },
  {
    what: 'preset alias in the close-presets warning',
    path: '/dimension',
    text: `${X}A`,
    act: presetWarning,
  },
];

describe('Hostile names', { skip: skipReason || false }, () => {
  for (const c of CASES) {
    it(`shows the ${c.what} literally`, async () => {
      const env = await sharedEnv(HOSTILE);
      if (c.needs) await c.needs(env);
      if (c.setup) await c.setup(env);
      await withPage({}, async (page) => {
        await page.goto(env.page(c.path));
        if (c.path !== '/') await assertSharedScripts(page);
        if (c.act) await c.act(page, c.text);
        if (c.tick) await page.clock.runFor(c.tick);
        await untilText(page, c.text);
        await page.settle();
        const seen = await page.evaluate((x) => ({
          ran: window.__x,
          imgs: document.querySelectorAll('img[src="x"], img[onerror]').length,
          shown: document.body.innerText.split(x).length - 1,
        }), c.text);
        assert.equal(seen.ran, undefined, 'the markup ran');
        assert.equal(seen.imgs, 0, 'the markup made an element');
        assert.ok(seen.shown >= (c.atLeast ?? 1), `shown ${seen.shown} times`);
      });
    });
  }
});

// Two boxes of nearly one size, under the hostile alias and another, make
// the page warn while the operator types, naming both aliases.
async function presetWarning(page, alias) {
  const add = page.locator('#ps-add');
  assert.equal(await add.count(), 1, 'the dimension page has its add-box button');
  await page.locator('#dm-tabs [data-tab="presets"]').click();
  await add.click();
  await add.click();
  const rows = page.locator('#ps-rows tr');
  const fill = async (row, values) => {
    const inputs = rows.nth(row).locator('input');
    for (let i = 0; i < values.length; i++) await inputs.nth(i).fill(String(values[i]));
  };
  await fill(0, [alias, 300, 200, 100]);
  await fill(1, ['Box B', 301, 200, 100]);
}
