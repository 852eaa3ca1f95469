// The page against the program itself on the simulated depth camera (a box on
// a table). The page clock stays paused: the connect and the live picture
// need no page timer, so every step waits on what the program sends.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { skipReason, until, untilText, withPage } from '../../../../server/browser_test/lib/browser.mjs';
import { CAMERA, sharedEnv } from '../../../../server/browser_test/lib/envs.mjs';

// A camera connect under the sanitizers takes many seconds.
const CAMERA_MS = 60_000;
const PILL_FPS = /^ZNL18 · \d+\.\d fps$/;

// The bench console's page, every text the pill has shown kept in __pills.
async function openBench(page) {
  const env = await sharedEnv(CAMERA);
  await page.goto(env.page('/lidar/'));
  await page.evaluate(() => {
    const pill = document.getElementById('pill');
    window.__pills = [pill.textContent];
    new MutationObserver(() => window.__pills.push(pill.textContent))
      .observe(pill, { childList: true, characterData: true, subtree: true });
  });
  return env;
}

// The connected home step, connecting first when the camera is off.
async function toHome(page) {
  await until(page, () => !!document.getElementById('go-connect') || document.body.innerText.includes('ZNL18 is ready'),
    null, 'the start or home step', CAMERA_MS);
  if (await page.locator('#go-connect').isVisible()) await page.locator('#go-connect').click();
  await untilText(page, 'ZNL18 is ready', CAMERA_MS);
}

// Drags on the preview from one fraction of it to another.
async function drag(page, [x0, y0], [x1, y1]) {
  const r = await page.locator('#overlay').boundingBox();
  await page.mouse.move(r.x + x0 * r.width, r.y + y0 * r.height);
  await page.mouse.down();
  await page.mouse.move(r.x + ((x0 + x1) / 2) * r.width, r.y + ((y0 + y1) / 2) * r.height);
  await page.mouse.move(r.x + x1 * r.width, r.y + y1 * r.height);
  await page.mouse.up();
}

describe('Lidar page on the program', { skip: skipReason || false }, () => {
  it('connects the camera: start step, connecting, then home with the model and frame rate', async () => {
    await withPage({ viewport: { width: 1280, height: 900 }, lang: 'en' }, async (page) => {
      await openBench(page);
      await untilText(page, 'Connect the depth camera', CAMERA_MS);
      await page.locator('#go-connect').click();
      await untilText(page, 'ZNL18 is ready', CAMERA_MS);
      const pills = await page.evaluate(() => window.__pills);
      const connecting = pills.indexOf('Connecting…');
      assert.ok(connecting >= 0, `the pill never said Connecting…: ${JSON.stringify(pills)}`);
      assert.match(pills.at(-1), PILL_FPS);
      assert.ok(pills.slice(connecting).every((p) => p === 'Connecting…' || PILL_FPS.test(p)), JSON.stringify(pills));
      // The state poll, run on the page clock, brings the measured rate.
      const end = Date.now() + CAMERA_MS;
      const rate = (p) => Number(p.match(/ ([\d.]+) fps$/)?.[1] ?? 0);
      let pill = pills.at(-1);
      while (!(rate(pill) > 0)) {
        if (Date.now() > end) throw new Error(`the frame rate stayed ${pill}`);
        await page.clock.runFor(1000);
        await new Promise((r) => setTimeout(r, 100));
        pill = await page.locator('#pill').textContent();
      }
      assert.match(pill, PILL_FPS);
    });
  });

  it('replaces the placeholder with the first live frame, which shows the box on the table', async () => {
    await withPage({ viewport: { width: 1280, height: 900 }, lang: 'en' }, async (page) => {
      await openBench(page);
      await toHome(page);
      await until(page, () => document.getElementById('preview-ph').classList.contains('hidden'), null,
        'the first preview frame', CAMERA_MS);
      const seen = await page.evaluate(() => {
        const c = document.getElementById('preview');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let lo = 255;
        let hi = 0;
        for (let i = 0; i < d.length; i += 4) {
          lo = Math.min(lo, d[i]);
          hi = Math.max(hi, d[i]);
        }
        return { w: c.width, h: c.height, lo, hi };
      });
      assert.ok(seen.w > 0 && seen.h > 0, JSON.stringify(seen));
      assert.ok(seen.hi - seen.lo >= 16, `the picture is nearly uniform: ${JSON.stringify(seen)}`);
    });
  });

  it('saves a measuring frame over the box and a reference beside it, and the table check passes', async () => {
    await withPage({ viewport: { width: 1280, height: 900 }, lang: 'en' }, async (page) => {
      await openBench(page);
      await toHome(page);
      await page.locator('#go-start').click();
      await until(page, () => !!document.getElementById('st-roi'), null, 'the frame step');
      await until(page, () => document.getElementById('preview-ph').classList.contains('hidden'), null,
        'the first preview frame', CAMERA_MS);
      await drag(page, [0.25, 0.2], [0.75, 0.8]);
      await page.locator('#draw-ref').click();
      await drag(page, [0.03, 0.3], [0.15, 0.7]);
      await untilText(page, 'drawn, not saved');
      await page.locator('#check').click();
      await until(page, () => !!document.getElementById('table-note'), null, 'the table check', CAMERA_MS);
      const note = await page.locator('#table-note').textContent();
      const m = note.match(/^OK: tilt ([\d.]+)°, distance (\d+) mm/);
      assert.ok(m, `the table check: ${note}`);
      assert.ok(Number(m[1]) <= 0.5, note);
      assert.ok(Math.abs(Number(m[2]) - 800) <= 10, note);
      assert.equal(await page.locator('#st-roi').textContent(), 'saved');
      assert.equal(await page.locator('#st-ref').textContent(), 'saved');
      await until(page, () => document.getElementById('level-line').textContent !== '', null, 'the spirit level', CAMERA_MS);
    });
  });
});
