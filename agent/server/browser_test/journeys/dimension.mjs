// The Dimension tab over the program's simulated camera: the measuring
// console in its Measure panel connects, shows the live picture, and a frame
// drawn on it checks the empty table, which calibrates the camera.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { eventually, skipReason, withPage } from '../lib/browser.mjs';
import { assertRoute } from '../lib/console.mjs';
import { DIMENSION, sharedEnv } from '../lib/envs.mjs';

// A camera connect takes some seconds, and many more under the sanitizers.
const CAMERA_MS = 90_000;

describe('Dimension', { skip: skipReason || false }, () => {
  it('connects the camera, shows the live picture and calibrates on the empty table', async () => {
    const env = await sharedEnv(DIMENSION);
    await assertRoute(env, '/api/dimension/status');
    await withPage({ clock: false }, async (page) => {
      await page.goto(env.page('/dimension'));
      await page.locator('#dm-tabs button[data-tab="measure"]').click();
      const lidar = page.frameLocator('#dm-frame');
      const pill = lidar.locator('#pill');
      await eventually(async () => (await pill.innerText()) === 'Not connected', 'the pill "Not connected"', CAMERA_MS);

      await lidar.locator('#btn-connect').click();
      await eventually(async () => (await pill.getAttribute('class')) === 'on', 'the pill to show the camera connected', CAMERA_MS);
      assert.match(await pill.innerText(), /^\S+ · [\d.]+ fps$/);
      assert.equal((await env.api('GET', '/api/dimension/status')).json.connected, true);

      // The live picture arrives, then a frame over its middle can be drawn.
      await lidar.locator('#go-start').click();
      await eventually(() => lidar.locator('#preview-ph').isHidden(), 'the live picture', CAMERA_MS);
      const box = await lidar.locator('#overlay').boundingBox();
      await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.25);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 4 });
      await page.mouse.move(box.x + box.width * 0.75, box.y + box.height * 0.75, { steps: 4 });
      await page.mouse.up();
      await eventually(async () => (await lidar.locator('#st-roi').innerText()) !== '' && await lidar.locator('#check').isEnabled(), 'the check to be offered');

      await lidar.locator('#check').click();
      const note = lidar.locator('#table-note');
      await eventually(() => note.isVisible(), 'the table check to answer', CAMERA_MS);
      const cls = await note.getAttribute('class');
      assert.ok(!cls.includes('err'), `the table check failed: ${await note.innerText()}`);
      assert.match(await note.innerText(), /distance 800(\.0)? mm/);
      assert.equal((await env.api('GET', '/api/dimension/status')).json.calibrated, true);
      assert.ok(await lidar.locator('#next').isEnabled(), 'the next step is offered once the table is checked');
    });
  });
});
