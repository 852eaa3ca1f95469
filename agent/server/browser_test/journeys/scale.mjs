// The scale page over the pseudo-terminal scale: connecting needs a port,
// a connection shows its state and device, and a weight written by the
// scale appears in kilograms with three decimals and the stable mark.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { eventually, skipReason, untilText, withPage } from '../lib/browser.mjs';
import { hasScaleAPI } from '../lib/console.mjs';
import { CONFIGURED, sharedEnv } from '../lib/envs.mjs';

const innerText = (page) => page.evaluate(() => document.body.innerText);

describe('Scale', { skip: skipReason || false }, () => {
  it('connect needs a port; the pty connects; a weight shows with three decimals, stable', async (t) => {
    const env = await sharedEnv(CONFIGURED);
    if (!(await hasScaleAPI(env))) return t.skip('the console has no scale routes (/api/scale-*) in this build');
    await withPage({}, async (page) => {
      await page.goto(env.page('/scale'));
      const connect = page.getByRole('button', { name: /Connect/ }).filter({ hasNotText: /Disconnect/ });
      const disconnect = page.getByRole('button', { name: /Disconnect/ });
      if ((await connect.count()) === 0) return t.skip('the scale page has no connection card yet');

      // Start disconnected, then ask to connect with no port chosen.
      const port = env.info.scale_port;
      const device = `USB Scale (${port})`;
      await disconnect.first().click();
      await eventually(async () => !(await env.api('GET', '/api/scale-status')).json.connected, 'the scale to disconnect');
      const select = page.locator('select:visible').filter({ has: page.locator(`option[value="${port}"]`) });
      await eventually(async () => (await select.count()) === 1, 'the port list to hold the pty');
      const blank = await select.evaluate((s) => [...s.options].some((o) => o.value === ''));
      if (blank) {
        await select.selectOption('');
        await connect.first().click();
        await untilText(page, 'Select a port first');
      } else {
        t.diagnostic('the port list has no empty choice; "Select a port first" not reachable from the list');
      }

      await select.selectOption(port);
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/scale-connect'));
      await connect.first().click();
      assert.equal((await (await answer).json()).success, true);
      await page.clock.runFor(3000);
      await untilText(page, device);
      await untilText(page, 'Connected');

      // The K7 model with the unit g: 1500 is 1.5 kg. The reading poller runs
      // once a second; reading starts on a task of its own after the connect,
      // so the line is written again until one is read.
      await eventually(async () => {
        await env.scaleWrite('1500\r\n');
        await page.clock.runFor(1000);
        const text = await innerText(page);
        return text.includes('1.500') && text.includes('● Stable');
      }, 'the weight 1.500 with "● Stable"', 20_000);
      const text = await innerText(page);
      assert.doesNotMatch(text, /● Unstable/);
    });
  });
});
