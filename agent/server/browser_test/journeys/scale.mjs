// The scale page over the pseudo-terminal scale: connecting needs a port,
// a connection shows its state and device, and a weight written by the
// scale appears in kilograms with three decimals and the stable mark.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { eventually, skipReason, untilText, withPage } from '../lib/browser.mjs';
import { assertRoute } from '../lib/console.mjs';
import { CONFIGURED, sharedEnv } from '../lib/envs.mjs';

const innerText = (page) => page.evaluate(() => document.body.innerText);

describe('Scale', { skip: skipReason || false }, () => {
  it('connect needs a port; the pty connects; a weight shows with three decimals, stable', async () => {
    const env = await sharedEnv(CONFIGURED);
    await assertRoute(env, '/api/scale-status');
    await withPage({}, async (page) => {
      await page.goto(env.page('/scale'));
      assert.equal(await page.locator('#sc-connect').count(), 1, 'the scale page has its connection card');
      const port = env.info.scale_port;
      const text = (id) => page.locator(id).innerText();

      // Start disconnected, then ask to connect with no port chosen.
      await page.locator('#sc-disconnect').click();
      await eventually(async () => (await text('#sc-state')) === 'Disconnected', 'the state Disconnected');
      await eventually(async () => (await page.locator(`#sc-port option[value="${port}"]`).count()) === 1, 'the port list to hold the pty');
      await page.locator('#sc-port').selectOption('');
      await page.locator('#sc-connect').click();
      await untilText(page, 'Select a port first');

      await page.locator('#sc-port').selectOption(port);
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/scale-connect'));
      await page.locator('#sc-connect').click();
      assert.equal((await (await answer).json()).success, true);
      await eventually(async () => (await text('#sc-state')) === 'Connected', 'the state Connected');
      await eventually(async () => (await text('#sc-device')) === `Scale (${port})`, 'the device name');

      // The K7 model with the unit g: 1500 is 1.5 kg. The reading poller runs
      // once a second; reading starts on a task of its own after the connect,
      // so the line is written again until one is read.
      await eventually(async () => {
        await env.scaleWrite('1500\r\n');
        await page.clock.runFor(1000);
        return (await text('#sc-value')) === '1.500' && (await text('#sc-stable')) === '● Stable';
      }, 'the weight 1.500 with "● Stable"', 20_000);
      assert.ok(await page.locator('#sc-weight').isVisible(), 'the weight panel shows while connected');
    });
  });
});
