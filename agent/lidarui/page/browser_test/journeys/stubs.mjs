// The page's own rules, against a stub console: what it ignores, what it
// sends, and when it gives up. Time moves only by the page clock.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { skipReason, until, untilText } from '../../../../server/browser_test/lib/browser.mjs';
import { drag } from '../lib/drag.mjs';
import { BASE, LEVEL, WS_URL, kplv, withStub, zlir } from '../lib/stub.mjs';

// The grey value of the preview canvas's pixel (x, y).
const previewPixel = (page, x, y) => page.evaluate(([px, py]) => {
  const c = document.getElementById('preview');
  return { w: c.width, h: c.height, v: c.getContext('2d').getImageData(px, py, 1, 1).data[0] };
}, [x, y]);

const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);

// Home, then the frame step with a first preview frame drawn.
async function toFrameStep(page, stub) {
  await page.locator('#go-start').click();
  await until(page, () => !!document.getElementById('st-roi'), null, 'the frame step');
  await until(page, () => true, null, 'the page');
  await eventuallyLive(page, stub);
  stub.live.send(zlir(64, 48, (i) => i % 251));
  await until(page, () => document.getElementById('preview-ph').classList.contains('hidden'), null, 'the first preview frame');
}

async function eventuallyLive(page, stub) {
  const end = Date.now() + 10_000;
  while (!stub.live) {
    if (Date.now() > end) throw new Error('the page never opened the live socket');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const RAMP = { 0: [27, 35, 51], 50: [34, 73, 107], 100: [31, 111, 139], 200: [63, 174, 106], 300: [231, 192, 70], 400: [240, 132, 76] };

describe('Lidar page rules', { skip: skipReason || false }, () => {
  it('connects from the start step and shows the model and frame rate', async () => {
    const state = { connected: false, mode: 'idle', model: undefined };
    await withStub({
      state,
      setup: (stub) => {
        stub.handlers.connect = () => {
          Object.assign(stub.state, { connected: true, mode: 'setup', model: 'ZNL18' });
          return { ok: true, model: 'ZNL18' };
        };
      },
    }, async (page, stub) => {
      await untilText(page, 'Not connected');
      await page.locator('#go-connect').click();
      await untilText(page, 'ZNL18 is ready');
      assert.equal(await text(page, 'pill'), 'ZNL18 · 15.0 fps');
      assert.equal(stub.posted('connect').length, 1);
      await eventuallyLive(page, stub);
    });
  });

  it('returns to the start step on a refusal or a lost camera, and says when the app is gone', async () => {
    await withStub({
      setup: (stub) => {
        stub.handlers.connect = () => ({ ok: false, error: 'Device not found — check the USB cable' });
      },
    }, async (page, stub, problems) => {
      await untilText(page, 'ZNL18 is ready');
      await eventuallyLive(page, stub);
      stub.live.send(zlir(8, 6, () => 90));
      await until(page, () => document.getElementById('preview-ph').classList.contains('hidden'), null, 'the preview');
      stub.state.connected = false;
      await page.clock.runFor(1000);
      await untilText(page, 'Connect the depth camera');
      assert.equal(await page.evaluate(() => document.getElementById('preview-ph').classList.contains('hidden')), false);
      await page.locator('#go-connect').click();
      await untilText(page, 'Device not found — check the USB cable');
      assert.equal(await text(page, 'pill'), 'Not connected');
      await page.route(`${BASE}api/state`, (r) => r.abort('connectionrefused'));
      await page.clock.runFor(1000);
      await until(page, () => document.getElementById('pill').textContent === 'App not running', null, 'the pill');
      // The refused poll is this journey's doing.
      const others = problems.filter((p) => !p.includes('/api/state'));
      problems.splice(0, problems.length, ...others);
    });
  });

  it('ignores a KPLV or one-byte-short preview frame and keeps the picture', async () => {
    await withStub({}, async (page, stub) => {
      await toFrameStep(page, stub);
      assert.deepEqual(await previewPixel(page, 10, 0), { w: 64, h: 48, v: 10 });
      const kplvFrame = zlir(32, 16, () => 200);
      kplvFrame.write('KPLV', 0, 'latin1');
      stub.live.send(kplvFrame);
      stub.live.send(zlir(32, 16, () => 200).subarray(0, 8 + 32 * 16 - 1));
      stub.live.send(Buffer.from('ZLIR'));
      // A level reading after them: once it shows, the frames before it were handled.
      stub.live.send(JSON.stringify({ type: 'level', level: LEVEL }));
      await until(page, () => document.getElementById('level-line').textContent !== '', null, 'the level line');
      assert.deepEqual(await previewPixel(page, 10, 0), { w: 64, h: 48, v: 10 });
      assert.equal(await text(page, 'level-line'), 'Tilt 0.4°');
    });
  });

  it('discards a 0.04 × 0.5 drag, keeps a real one, saves it and checks the table', async () => {
    await withStub({
      setup: (stub) => {
        stub.handlers.roi = (f) => { stub.state.roi = f; return { ok: true }; };
        stub.handlers.table = () => ({ ok: true, tilt_deg: 0.04, distance_mm: 800.2, table_pct: 90, warning: false });
      },
    }, async (page, stub) => {
      await toFrameStep(page, stub);
      await drag(page, [0.3, 0.2], [0.34, 0.7]);
      assert.equal(await text(page, 'st-roi'), 'not set');
      assert.equal(await page.locator('#check').isDisabled(), true);

      await drag(page, [0.2, 0.25], [0.6, 0.75]);
      assert.equal(await text(page, 'st-roi'), 'drawn, not saved');
      assert.equal(await page.locator('#next').isDisabled(), true);
      await page.locator('#check').click();
      await untilText(page, 'OK: tilt 0.0°, distance 800 mm');
      const [sent] = stub.posted('roi').map((c) => c.body);
      for (const [k, want] of Object.entries({ x0: 0.2, y0: 0.25, x1: 0.6, y1: 0.75 })) {
        assert.ok(Math.abs(sent[k] - want) < 0.01, `${k} = ${sent[k]}`);
        assert.equal(sent[k], Math.round(sent[k] * 1000) / 1000, `${k} has three decimals at most`);
      }
      assert.equal(stub.posted('table').length, 1);
      assert.equal(stub.calls.findIndex((c) => c.name === 'roi') < stub.calls.findIndex((c) => c.name === 'table'), true);
      assert.equal(await text(page, 'st-roi'), 'saved');
      assert.equal(await page.locator('#next').isDisabled(), false);
    });
  });

  it('offers pose 2 after pose 1, pose 1 again after both, and checks the sizes first', async () => {
    await withStub({
      state: { roi: { x0: 0.2, y0: 0.2, x1: 0.8, y1: 0.8 } },
      setup: (stub) => {
        stub.handlers.table = () => ({ ok: true, tilt_deg: 0.2, distance_mm: 801, table_pct: 90, warning: false });
        stub.handlers.boxcal = (b) => {
          stub.state.poses_done = [b.pose];
          return { ok: true, pose: b.pose, restarted: false, need: 3 - b.pose };
        };
      },
    }, async (page, stub) => {
      await toFrameStep(page, stub);
      await page.locator('#check').click();
      await page.locator('#next:not([disabled])').click();
      assert.equal(await text(page, 'box-pose'), 'Pose 1');
      await page.locator('#box-w').fill('300');
      await page.locator('#box-l').fill('200');
      await page.locator('#box-h').fill('49');
      await page.locator('#calibrate').click();
      await untilText(page, 'Enter the box size in mm, 50–2000 per side');
      assert.equal(stub.posted('boxcal').length, 0);

      await page.locator('#box-h').fill('150');
      await page.locator('#calibrate').click();
      await untilText(page, 'Pose 1 stored; now pose 2.');
      assert.deepEqual(stub.posted('boxcal')[0].body, { w: 300, l: 200, h: 150, pose: 1 });
      assert.equal(await text(page, 'box-pose'), 'Pose 2');
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('zenulidar.box'))), [300, 200, 150]);

      stub.state.poses_done = [1, 2];
      await page.clock.runFor(1000);
      await until(page, () => document.getElementById('box-pose').textContent === 'Pose 1', null, 'pose 1 again');
    });
  });

  it('completes the box calibration, tests, saves, and starts again from the gear', async () => {
    await withStub({
      state: { roi: { x0: 0.2, y0: 0.2, x1: 0.8, y1: 0.8 }, poses_done: [1] },
      setup: (stub) => {
        stub.handlers.table = () => ({ ok: true, tilt_deg: 0.2, distance_mm: 801, table_pct: 90, warning: true });
        stub.handlers.boxcal = (b) => ({ ok: true, pose: b.pose, restarted: false, done: true, fit_mm: [[300.2, 199.6, 150.4], [299.8, 150.3, 200.2]], scale_assumed: false });
        stub.handlers.run = () => { stub.state.mode = 'run'; return { ok: true }; };
        stub.handlers.setup = () => { stub.state.mode = 'setup'; return { ok: true }; };
        stub.handlers.save = () => ({ ok: true, path: '/home/op/measurements/2026-12-15/x.json' });
      },
    }, async (page, stub) => {
      await toFrameStep(page, stub);
      await page.locator('#check').click();
      await untilText(page, 'The table is tilted more than 10°');
      await page.locator('#next:not([disabled])').click();
      assert.equal(await page.locator('#test').isDisabled(), true);
      for (const [id, v] of [['#box-w', '300'], ['#box-l', '200'], ['#box-h', '150']]) await page.locator(id).fill(v);
      await page.locator('#calibrate').click();
      await untilText(page, 'Calibration done: 300 × 200 × 150 and 300 × 150 × 200 mm');
      assert.deepEqual(stub.posted('boxcal')[0].body, { w: 300, l: 200, h: 150, pose: 2 });
      await page.locator('#test:not([disabled])').click();
      await page.locator('#gear').waitFor();
      stub.state.live = { state: 'measuring', has_size: false, steady: false, seq: 2, error_code: 'out_of_view', error_key: 'err.out_of_view' };
      await page.clock.runFor(1000);
      await untilText(page, 'The box runs off the frame — move it to the middle');
      await page.locator('#save').click();
      await untilText(page, 'Saved: /home/op/measurements/2026-12-15/x.json');
      await page.locator('#gear').click();
      await page.locator('#st-roi').waitFor();
      assert.equal(stub.posted('setup').length, 1);
      assert.equal(await page.locator('#badge').count(), 0);
    });
  });

  it('gives up an order with delay 12 after 42 s, and takes only its own order\'s result', async () => {
    await withStub({
      state: { mode: 'run', ws_url: WS_URL, ws_commands: true, calibration: { tilt_deg: 0.1, distance_mm: 800, status: 'ok' } },
      setup: (stub) => {
        stub.handlers.orders = () => ({ started: 7 });
        stub.onOrder = (m, reply) => reply({ type: 'boxmeasure_ack', payload: { order_number: m.order_number } });
      },
    }, async (page, stub) => {
      await page.locator('#order').waitFor();
      await page.locator('#delay-btn').click();
      await page.locator('#delay').fill('12');
      await page.locator('#order').fill('A-1');
      await page.locator('#order').press('Enter');
      await untilText(page, 'Order A-1: waiting 12 s…');
      assert.deepEqual(stub.commands(), [{ cmd: 'boxmeasure', order_number: 'A-1', delay: 12 }]);
      // Another client's result, relayed by the server, is not this order's answer.
      stub.orderSockets[0].ws.send(JSON.stringify({ type: 'boxmeasure_result', payload: { order_number: 'B-9', status: 'ok' } }));
      await page.clock.runFor(41_900);
      assert.equal(await page.evaluate(() => document.body.innerText.includes('No answer for order A-1')), false);
      assert.equal(await text(page, 'reply'), '');
      await page.clock.runFor(100);
      await untilText(page, 'No answer for order A-1');
      assert.equal(stub.posted('ordered').length, 0);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'order');
    });
  });

  it('sends one command for two quick Enters and none during text composition', async () => {
    const result = {
      type: 'boxmeasure_result',
      payload: { order_number: 'A-2', status: 'ok', measured_width_mm: 300.2, measured_length_mm: 200.1, measured_height_mm: 150.3 },
    };
    await withStub({
      state: { mode: 'run', ws_url: WS_URL, ws_commands: true },
      setup: (stub) => {
        stub.handlers.orders = () => ({ started: 3 });
        stub.handlers.ordered = () => ({ ok: true, w: 300.2, l: 200.1, h: 150.3, rect: null, box: null });
        stub.onOrder = (m, reply, sock) => { sock.reply = reply; };
      },
    }, async (page, stub) => {
      await page.locator('#order').waitFor();
      await page.locator('#order').fill('A-2');
      await page.evaluate(() => document.getElementById('order').dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true })));
      await page.locator('#order').press('Enter');
      await page.locator('#order').press('Enter');
      const end = Date.now() + 10_000;
      while (stub.commands().length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      stub.orderSockets[0].reply(result);
      await until(page, () => document.getElementById('r-w').textContent === '300', null, 'the result');
      assert.equal(stub.commands().length, 1);
      assert.equal(stub.orderSockets.length, 1);
      assert.deepEqual(stub.posted('ordered')[0].body, { order: 'A-2', after: 3, error_code: '', error: '' });
      assert.deepEqual(JSON.parse(await text(page, 'reply')), result);
      assert.equal(await page.locator('#order').inputValue(), '');
    });
  });

  for (const vendor of [true, false]) {
    it(vendor ? 'colours the height view by the ramp and draws the 3-D view' : 'without three.js says so and shows the rest', async () => {
      // A 4 × 4 picture of a plane 800 mm away: height = 800 − z.
      const heights = [0, 50, 100, 200, 300, 400, 500, -20, 0, 100, 200, 400, 0, 0, 0, 0];
      const answer = {
        ok: true, w: 300.4, l: 200.2, h: 150.2, w_px: 4, h_px: 4, plane: [0, 0, -1, 800], rect: null,
        box: [[-1, -1, 650], [1, -1, 650], [1, 1, 650], [-1, 1, 650], [-1, -1, 800], [1, -1, 800], [1, 1, 800], [-1, 1, 800]],
        reply: { status: 'ok', measured_width_mm: 300.4 },
      };
      await withStub({
        state: { mode: 'run' },
        setup: (stub) => {
          stub.vendor = vendor;
          stub.handlers.measure = () => answer;
          stub.handlers.view = () => kplv(4, 4, (i) => [i % 4, i >> 2, 800 - heights[i], i < 12]);
        },
      }, async (page, stub) => {
        await page.locator('#measure').click();
        await until(page, () => document.getElementById('height-ph').classList.contains('hidden'), null, 'the height view');
        assert.deepEqual(JSON.parse(await text(page, 'reply')), { type: 'boxmeasure_result', payload: answer.reply });
        assert.deepEqual([await text(page, 'r-w'), await text(page, 'r-l'), await text(page, 'r-h')], ['300', '200', '150']);
        const cells = await page.evaluate(() => {
          const c = document.getElementById('height');
          const g = c.getContext('2d');
          const s = Math.min(c.width / 4, c.height / 4);
          const ox = (c.width - 4 * s) / 2;
          const oy = (c.height - 4 * s) / 2;
          const out = [];
          for (let i = 0; i < 16; i++) {
            const d = g.getImageData(Math.floor(ox + ((i % 4) + 0.5) * s), Math.floor(oy + ((i >> 2) + 0.5) * s), 1, 1).data;
            out.push([d[0], d[1], d[2]]);
          }
          return out;
        });
        heights.forEach((h, i) => {
          const want = i >= 12 ? null : RAMP[Math.min(400, Math.max(0, h))];
          if (want === null) {
            assert.ok(cells[i].every((v) => v < 40), `pixel ${i} without a point is near black: ${cells[i]}`);
            return;
          }
          cells[i].forEach((v, k) => assert.ok(Math.abs(v - want[k]) <= 1, `pixel ${i} (${h} mm): ${cells[i]} != ${want}`));
        });
        if (vendor) {
          await until(page, () => !!document.querySelector('#view3d canvas:not(.hidden)') || document.getElementById('v3d-ph').textContent.includes('unavailable'), null, 'the 3-D view');
          const shown = await page.evaluate(() => ({ canvas: !!document.querySelector('#view3d canvas:not(.hidden)'), ph: document.getElementById('v3d-ph').textContent }));
          assert.ok(shown.canvas, `no 3-D canvas: ${shown.ph}`);
          assert.equal(stub.calls.filter((c) => c.name === 'view').length, 1);
        } else {
          await untilText(page, 'The 3-D view could not be loaded');
        }
      });
    });
  }

  it('follows a language change made on another page at once', async () => {
    await withStub({}, async (page) => {
      await untilText(page, 'ZNL18 is ready');
      const other = await page.context().newPage();
      await other.route(`${BASE}blank`, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>x</title>' }));
      await other.goto(`${BASE}blank`);
      await other.evaluate(() => localStorage.setItem('zenuprint_lang', 'zh-TW'));
      await untilText(page, 'ZNL18 已就緒');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-TW');
      await other.close();
    });
  });

  it('shows outside text literally: preset alias, stream monitor and log', async () => {
    const X = '<img src=x onerror=window.__x=1>';
    await withStub({
      state: { mode: 'run', ws_url: WS_URL, ws_commands: false, live: null },
      setup: (stub) => { stub.logs = [`10:00:00  Measured → preset ${X}`]; },
    }, async (page, stub) => {
      await page.locator('#live-btn').click();
      const end = Date.now() + 10_000;
      while (stub.commands().length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(stub.commands(), [{ type: 'subscribe_boxmeasure_live' }]);
      stub.orderSockets[0].ws.send(JSON.stringify({
        type: 'boxmeasure_live',
        payload: { status: 'ok', preset_alias: `${X}M`, preset_width_mm: 300, preset_length_mm: 200, preset_height_mm: 150, stable: true, timestamp: '2026-12-15T10:20:30+07:00' },
      }));
      await untilText(page, `30.0 x 20.0 x 15.0 cm ${X}M`);
      assert.equal(await text(page, 'mon-meta'), '#1 · 10:20:30');
      await eventuallyLive(page, stub);
      stub.live.send(JSON.stringify({ type: 'live', live: { state: 'measuring', has_size: true, steady: true, seq: 4, w: 300, l: 200, h: 150, preset: `${X}B`, pw: 300, pl: 200, ph: 150 } }));
      await untilText(page, `${X}B · W 300 L 200 H 150`);
      await untilText(page, `preset ${X}`);
      const seen = await page.evaluate(() => ({ ran: window.__x, imgs: document.querySelectorAll('img').length }));
      assert.deepEqual(seen, { ran: undefined, imgs: 0 });
    });
  });
});
