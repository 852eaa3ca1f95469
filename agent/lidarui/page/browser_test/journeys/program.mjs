// The page against the program itself on the simulated depth camera (a box on
// a table), one agent for the whole suite: each journey goes on from where the
// one before left the camera. The page clock stays paused: the connect and
// the live picture need no page timer, so every step waits on what the
// program sends.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { skipReason, until, untilText, withPage } from '../../../../server/browser_test/lib/browser.mjs';
import { CAMERA, CAMERA_PRESET, CAMERA_SCENE, HOSTILE_TEXT, sharedEnv } from '../../../../server/browser_test/lib/envs.mjs';
import { drag } from '../lib/drag.mjs';
import { policyViolations, watchPolicy } from '../lib/watch.mjs';

// A camera connect under the sanitizers takes many seconds.
const CAMERA_MS = 60_000;
const BOX = CAMERA_SCENE.box;
const PILL_FPS = /^ZNL18 · \d+\.\d fps$/;
const SCREENS = process.env.ZENU_SCREENS_DIR || join(process.cwd(), 'lidar-screens');

// A watched bench console page on the shared agent, failed on any policy
// violation; every text the pill has shown is kept in __pills.
async function withBench(fn) {
  await withPage({ viewport: { width: 1280, height: 900 }, lang: 'en' }, async (page, problems) => {
    await watchPolicy(page);
    const env = await sharedEnv(CAMERA);
    await page.goto(env.page('/lidar/'));
    await page.evaluate(() => {
      const pill = document.getElementById('pill');
      window.__pills = [pill.textContent];
      new MutationObserver(() => window.__pills.push(pill.textContent))
        .observe(pill, { childList: true, characterData: true, subtree: true });
    });
    await fn(page, env);
    problems.push(...await policyViolations(page));
  });
}

// The connected home step, connecting first when the camera is off.
async function toHome(page) {
  await until(page, () => !!document.getElementById('go-connect') || document.body.innerText.includes('ZNL18 is ready'),
    null, 'the start or home step', CAMERA_MS);
  if (await page.locator('#go-connect').isVisible()) await page.locator('#go-connect').click();
  await untilText(page, 'ZNL18 is ready', CAMERA_MS);
}

// Puts the simulated box on the table as given (sides in mm).
async function placeBox(env, box) {
  const r = await env.camera({ op: 'set_box', box });
  assert.ok(r.ok, JSON.stringify(r));
}

// Presses Calibrate until the camera gives a steady picture. The box step
// shows no live badge to wait for, so this retry is the page's own answer
// under test: a settling exposure or a box just turned reads as "moving", the
// page asks the person to press again, and they do. Any other answer (a lost
// camera among them) is returned at once for the caller to check.
async function calibratePose(page, pose) {
  const moving = 'The box is moving — hold it still and try again';
  for (let tries = 0; ; tries++) {
    assert.equal(await page.locator('#calibrate').textContent(), `Calibrate pose ${pose}`);
    await page.locator('#calibrate').click();
    await until(page, () => {
      const b = document.getElementById('calibrate');
      return b && !b.disabled;
    }, null, `the answer to pose ${pose}`, CAMERA_MS);
    const note = await page.locator('#box-note').textContent();
    if (note !== moving || tries === 10) return note;
  }
}

// The 2-D canvas's red channel spread, low to high.
function spread(page, id) {
  return page.evaluate((id) => {
    const c = document.getElementById(id);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let lo = 255;
    let hi = 0;
    for (let i = 0; i < d.length; i += 4) {
      lo = Math.min(lo, d[i]);
      hi = Math.max(hi, d[i]);
    }
    return { w: c.width, h: c.height, lo, hi };
  }, id);
}

// An order command typed in the run step, answered by its result.
async function measureOrder(page, order) {
  await page.locator('#order').fill(order);
  await page.locator('#order').press('Enter');
  await until(page, () => {
    const m = document.getElementById('measure');
    return !m.disabled && !document.getElementById('reply-card').classList.contains('hidden');
  }, null, `the result for ${order}`, CAMERA_MS);
  return JSON.parse(await page.locator('#reply').textContent());
}

// Measures an order once the run step's live badge shows the box steady, as
// a person waits for it: the one request is answered, a "not_stable" or a
// lost camera is a failure, never asked again.
async function measureSteady(page, order) {
  await until(page, () => document.getElementById('badge')?.classList.contains('steady'), null,
    'the steady badge', 2 * CAMERA_MS);
  return measureOrder(page, order);
}

const mm = (x) => Math.round(x);

describe('Lidar page on the program', { skip: skipReason || false }, () => {
  it('connects the camera: start step, connecting, then home with the model and frame rate', async () => {
    await withBench(async (page) => {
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
    await withBench(async (page) => {
      await toHome(page);
      await until(page, () => document.getElementById('preview-ph').classList.contains('hidden'), null,
        'the first preview frame', CAMERA_MS);
      // The box top, nearer the camera, shows brighter than the table around it.
      const grey = await page.evaluate(() => {
        const c = document.getElementById('preview');
        const at = (fx, fy) => c.getContext('2d').getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data[0];
        return { box: at(0.5, 0.5), table: at(0.1, 0.5) };
      });
      assert.ok(grey.box >= grey.table + 40, `the box does not stand out: ${JSON.stringify(grey)}`);
    });
  });

  it('calibrates: frames over the box and beside it, the table check, both poses of the box, then the run step', async () => {
    await withBench(async (page, env) => {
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
      mkdirSync(SCREENS, { recursive: true });
      await page.screenshot({ path: join(SCREENS, 'lidar-frame.png'), fullPage: true });

      await page.locator('#next').click();
      await until(page, () => !!document.getElementById('box-w'), null, 'the box step');
      await page.locator('#box-w').fill(String(BOX.width));
      await page.locator('#box-l').fill(String(BOX.length));
      await page.locator('#box-h').fill(String(BOX.height));
      assert.equal(await calibratePose(page, 1), 'Pose 1 stored; now pose 2.');
      assert.match(await page.locator('#box-place').textContent(), /turn the box onto another side/);
      assert.ok(await page.locator('#test').isDisabled());

      // Turned onto its long side: 200 mm up, 300 × 150 lying.
      await placeBox(env, { length: BOX.length, width: BOX.height, height: BOX.width });
      const done = await calibratePose(page, 2);
      assert.match(done, /^Calibration done: /, done);
      await placeBox(env, BOX);

      await page.locator('#test').click();
      await until(page, () => !!document.getElementById('order'), null, 'the run step', CAMERA_MS);
      assert.equal(await page.locator('#measure').textContent(), 'boxmeasure');
    });
  });

  it('measures an order over the local WebSocket server, draws the box, and resumes in the run step after a reload', async () => {
    await withBench(async (page) => {
      await until(page, () => !!document.getElementById('order'), null, 'the run step, resumed', CAMERA_MS);
      const reply = await measureSteady(page, 'SO-1042');
      assert.equal(reply.type, 'boxmeasure_result');
      const p = reply.payload;
      assert.equal(p.status, 'ok', JSON.stringify(p));
      assert.equal(p.order_number, 'SO-1042');
      assert.ok(Math.abs(p.measured_height_mm - BOX.height) <= 3, `height ${p.measured_height_mm}`);
      assert.ok(Math.abs(p.measured_width_mm - BOX.width) <= 5, `width ${p.measured_width_mm}`);
      assert.ok(Math.abs(p.measured_length_mm - BOX.length) <= 5, `length ${p.measured_length_mm}`);
      // The preset near the box is what is sent; the note shows what was measured.
      assert.equal(p.preset_alias, CAMERA_PRESET.alias);
      const figs = await Promise.all(['#r-w', '#r-l', '#r-h'].map((id) => page.locator(id).textContent()));
      assert.deepEqual(figs, [p.preset_width_mm, p.preset_length_mm, p.preset_height_mm].map((x) => String(mm(x))));
      assert.equal(await page.locator('#r-note').textContent(),
        `Preset ${CAMERA_PRESET.alias} (measured ${mm(p.measured_width_mm)} × ${mm(p.measured_length_mm)} × ${mm(p.measured_height_mm)} mm)`);

      const height = await spread(page, 'height');
      assert.ok(height.hi - height.lo >= 16, `the height view is nearly uniform: ${JSON.stringify(height)}`);
      await until(page, () => !!document.querySelector('#view3d canvas:not(.hidden)'), null, 'the 3-D view', CAMERA_MS);
      await page.clock.runFor(2000);
      mkdirSync(SCREENS, { recursive: true });
      await page.screenshot({ path: join(SCREENS, 'lidar-run.png'), fullPage: true });

      await page.reload();
      await until(page, () => !!document.getElementById('order'), null, 'the run step after a reload', CAMERA_MS);
    });
  });

  it('shows outside text literally: the preset alias, a hostile order number and a relayed stream message', async () => {
    await withBench(async (page, env) => {
      // Every element the page makes from here on, to find one made from outside text.
      await page.evaluate(() => {
        window.__made = [];
        new MutationObserver((records) => {
          for (const r of records) {
            for (const n of r.addedNodes) {
              if (n.nodeType !== 1) continue;
              for (const e of [n, ...n.querySelectorAll('*')]) window.__made.push(e.tagName);
            }
          }
        }).observe(document, { childList: true, subtree: true });
        window.__heads = [];
        new MutationObserver(() => window.__heads.push(document.getElementById('mon-head').textContent))
          .observe(document.getElementById('mon-head'), { childList: true, subtree: true, characterData: true });
      });
      await until(page, () => !!document.getElementById('order'), null, 'the run step', CAMERA_MS);
      const order = '<b>o</b>"\'&';
      const reply = await measureSteady(page, order);
      assert.equal(reply.payload.order_number, order);
      assert.equal(reply.payload.status, 'ok', JSON.stringify(reply.payload));
      assert.match(await page.locator('#reply').textContent(), /"order_number": "<b>o<\/b>\\"'&"/);
      assert.match(await page.locator('#r-note').textContent(), new RegExp(`^Preset ${HOSTILE_TEXT.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} `));

      await page.locator('#live-btn').click();
      await until(page, () => !document.getElementById('monitor').classList.contains('hidden'), null, 'the stream monitor');
      const hostile = {
        type: 'boxmeasure_live',
        payload: { status: 'ok', preset_alias: `${HOSTILE_TEXT}M`, preset_width_mm: 300, preset_length_mm: 200, preset_height_mm: 150, stable: true, timestamp: '2026-12-15T10:20:30+07:00' },
      };
      // The relay reaches only sockets open when it is sent: send until the monitor shows it.
      const want = `30.0 x 20.0 x 15.0 cm ${HOSTILE_TEXT}M`;
      const end = Date.now() + CAMERA_MS;
      while (!(await page.evaluate((w) => window.__heads.some((h) => h.startsWith(w)), want))) {
        if (Date.now() > end) throw new Error(`the monitor never showed the relayed message: ${JSON.stringify(await page.evaluate(() => window.__heads))}`);
        const r = await env.command({ cmd: 'ws-send', text: JSON.stringify(hostile) });
        assert.ok(r.ok, JSON.stringify(r));
        await new Promise((res) => setTimeout(res, 200));
      }
      await page.locator('#live-btn').click();

      const seen = await page.evaluate(() => ({
        ran: window.__x,
        made: window.__made.filter((t) => t === 'IMG' || t === 'B'),
        imgs: document.querySelectorAll('img').length,
      }));
      assert.deepEqual(seen, { ran: undefined, made: [], imgs: 0 });
    });
  });
});
