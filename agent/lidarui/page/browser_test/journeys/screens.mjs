// Screenshots drawn from a stub console that sends a table with one box on
// it, for a person to look at beside the program's own: the frame step with
// its frames and spirit level, and the run step after a measurement.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { skipReason, until } from '../../../../server/browser_test/lib/browser.mjs';
import { LEVEL, kplv, withStub, zlir } from '../lib/stub.mjs';

const W = 160;
const H = 120;
const F = 150; // focal length in pixels
const BOX = { c0: 60, c1: 110, r0: 35, r1: 80, top: 650 };
const inBox = (c, r) => c >= BOX.c0 && c < BOX.c1 && r >= BOX.r0 && r < BOX.r1;

// An infrared picture: a textured table, a brighter box with darker edges.
const ir = zlir(W, H, (i) => {
  const c = i % W;
  const r = Math.floor(i / W);
  const noise = ((i * 2654435761) >>> 24) % 12;
  if (inBox(c, r)) return c === BOX.c0 || c === BOX.c1 - 1 || r === BOX.r0 || r === BOX.r1 - 1 ? 120 : 190 + noise;
  return 70 + noise + Math.round(20 * Math.sin(c / 9));
});

// The same scene as points: the table at 800 mm, the box top at 650 mm.
const view = kplv(W, H, (i) => {
  const c = i % W;
  const r = Math.floor(i / W);
  const z = inBox(c, r) ? BOX.top : 800;
  return [Math.round(((c - W / 2) * z) / F), Math.round(((r - H / 2) * z) / F), z, true];
});
const corner = (c, r, z) => [Math.round(((c - W / 2) * z) / F), Math.round(((r - H / 2) * z) / F), z];
const box = [
  corner(BOX.c0, BOX.r0, BOX.top), corner(BOX.c1, BOX.r0, BOX.top), corner(BOX.c1, BOX.r1, BOX.top), corner(BOX.c0, BOX.r1, BOX.top),
  corner(BOX.c0, BOX.r0, 800), corner(BOX.c1, BOX.r0, 800), corner(BOX.c1, BOX.r1, 800), corner(BOX.c0, BOX.r1, 800),
];
const ROI = { x0: 0.25, y0: 0.15, x1: 0.8, y1: 0.85 };
const REF = { x0: 0.05, y0: 0.3, x1: 0.2, y1: 0.7 };

describe('Lidar page screenshots', { skip: skipReason || false }, () => {
  it('frame step and run step at 1280 × 900', async (t) => {
    const dir = process.env.ZENU_SCREENS_DIR || join(process.cwd(), 'lidar-screens');
    mkdirSync(dir, { recursive: true });
    const answer = {
      ok: true, w: 233.4, l: 305.1, h: 150.2, w_px: W, h_px: H, plane: [0, 0, -1, 800],
      rect: [[BOX.c0, BOX.r0], [BOX.c1, BOX.r0], [BOX.c1, BOX.r1], [BOX.c0, BOX.r1]], box, preset_none: true,
    };
    const reply = {
      appver: 'v3.3.0', company: 'Siam Parcel Co.', delay: 0, device_id: null, desktop_name: 'bench-pc',
      measured_height_mm: 150.2, measured_length_mm: 305.1, measured_width_mm: 233.4, order_number: 'SO-1042',
      preset_alias: '', preset_height_mm: null, preset_length_mm: null, preset_width_mm: null, status: 'ok',
      timestamp: '2026-12-15T10:20:30+07:00', total_time_ms: 812, type: 'dimension', volume_cm3: 10695.9, volume_mm3: 10695877,
    };
    await withStub({
      state: { roi: ROI, ref_roi: REF },
      setup: (stub) => {
        stub.logs = ['10:18:02  Ready — press Connect Device to start', '10:18:05  ZNL18 connected', '10:18:40  Table OK: tilt 0.4°, distance 800 mm',
          '10:19:12  Calibration done: pose 1 reads 233 × 305 × 150 mm, pose 2 reads 150 × 305 × 233 mm', '10:20:30  Measured 233 × 305 × 150 mm'];
        stub.handlers.table = () => ({ ok: true, tilt_deg: 0.4, distance_mm: 800.3, table_pct: 88, warning: false });
        stub.handlers.run = () => { stub.state.mode = 'run'; return { ok: true }; };
        stub.handlers.orders = () => ({ started: 1 });
        stub.handlers.ordered = () => answer;
        stub.handlers.view = () => view;
        stub.onOrder = (m, send) => {
          send({ type: 'boxmeasure_ack', payload: { order_number: m.order_number } });
          send({ type: 'boxmeasure_result', payload: reply });
        };
      },
    }, async (page, stub) => {
      await page.locator('#go-start').click();
      const end = Date.now() + 10_000;
      while (!stub.live && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      stub.live.send(ir);
      stub.live.send(JSON.stringify({ type: 'level', level: { ...LEVEL, tilt_deg: 1.3, right_deg: 1.1, foot: [0.58, 0.47] } }));
      await page.locator('#check').click();
      await until(page, () => document.getElementById('level-line').textContent !== '' && !!document.getElementById('table-note'), null, 'the level and the check');
      await page.screenshot({ path: join(dir, 'stub-frame.png'), fullPage: true });

      // The run step, as a reload resumes it once the console runs.
      Object.assign(stub.state, { mode: 'run', ws_url: 'ws://127.0.0.1:8', ws_commands: true });
      await page.reload();
      await page.locator('#order').fill('SO-1042');
      await page.locator('#order').press('Enter');
      await until(page, () => document.getElementById('r-w').textContent === '233', null, 'the result');
      stub.live.send(ir);
      await until(page, () => !!document.querySelector('#view3d canvas:not(.hidden)'), null, 'the 3-D view');
      await page.clock.runFor(2000);
      await page.screenshot({ path: join(dir, 'stub-run.png'), fullPage: true });
      t.diagnostic(`screenshots in ${dir}`);
    });
  });
});
