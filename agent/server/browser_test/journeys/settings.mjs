// First run: the set-up overlay saves and tests the connection, closes
// itself 1.5 s after a good test and fills the company badge; afterwards the
// Settings page shows the key masked, and saving it masked keeps the key.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { eventually, skipReason, until, untilText, withPage } from '../lib/browser.mjs';
import { COMPANY, FIRST_RUN, sharedEnv } from '../lib/envs.mjs';

const visible = (loc) => loc.isVisible();

describe('Settings', { skip: skipReason || false }, () => {
  it('first run: save, test, the overlay closes after 1.5 s; the masked key is kept', async () => {
    const env = await sharedEnv(FIRST_RUN);
    await env.setCompany(COMPANY);
    await withPage({}, async (page) => {
      await page.goto(env.page('/'));
      const save = page.getByRole('button', { name: 'Save Configuration' });
      const test = page.getByRole('button', { name: /Test Connection/ });
      assert.equal(await save.count(), 1, 'the page has the set-up overlay');

      // No URL and no key stored: the overlay stands in front of the page,
      // its test button waiting for a save.
      assert.ok(await visible(save), 'the set-up overlay shows on a first run');
      assert.ok(await test.isDisabled(), 'Test is disabled before a save');
      await page.locator('input[type=url]:visible').fill(env.info.cloud);
      await page.locator('input[type=password]:visible').fill(env.info.api_key);
      await save.click();
      await untilText(page, 'Configuration saved!');
      await eventually(() => test.isEnabled(), 'Test to be enabled after the save');

      await test.click();
      await untilText(page, `✅ Connected to ${COMPANY}`);
      const badge = page.locator('#company-badge');
      const toast = page.locator('#toast');
      assert.ok(!(await visible(badge)), 'no company badge before the overlay closes');
      // The overlay stays for 1.5 s, then closes, repeats the message as a
      // toast (for 3.5 s) and fills the badge.
      await page.clock.runFor(1400);
      assert.ok(await visible(save), 'the overlay is still open before 1.5 s');
      await page.clock.runFor(100);
      await eventually(async () => !(await visible(save)), 'the overlay to close at 1.5 s');
      assert.equal(await toast.innerText(), `✅ Connected to ${COMPANY}`);
      assert.ok(await visible(badge), 'the company badge shows');
      assert.equal(await badge.innerText(), COMPANY);
      await page.clock.runFor(3500);
      assert.ok(!(await visible(toast)), 'the toast goes after 3.5 s');

      // Both values are stored: no overlay after a reload.
      await page.reload();
      await until(page, () => document.readyState === 'complete', null, 'the page to load');
      assert.ok(!(await visible(save)), 'no overlay once the URL and key are stored');

      // The Settings page shows the URL and the key masked; saving the masked
      // key leaves the stored one, so the test still passes at the cloud.
      await page.goto(env.page('/settings'));
      const key = env.info.api_key;
      const masked = `${key.slice(0, 4)}****${key.slice(-4)}`;
      assert.equal(await page.locator('input[type=url]:visible').inputValue(), env.info.cloud);
      assert.equal(await page.locator('input[type=password]:visible').inputValue(), masked);
      const before = (await env.api('GET', '/api/config')).json;
      await page.getByRole('button', { name: /Save/ }).first().click();
      await untilText(page, 'Configuration saved!');
      await page.getByRole('button', { name: /Test Connection/ }).first().click();
      await untilText(page, '✅ Connected to');
      const after = (await env.api('GET', '/api/config')).json;
      assert.equal(after.api_key, before.api_key);
      assert.equal(after.server_url, env.info.cloud);
    });
  });
});
