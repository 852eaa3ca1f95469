// A stand-in for the bench console behind the page: the carried page and
// library files served from the source tree with the policy the program
// sends, the JSON API answered from a state object and per-route handlers,
// and the two kinds of socket (the live socket, the local WebSocket server)
// answered by the journey.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { withPage } from '../../../../server/browser_test/lib/browser.mjs';

import { policyViolations, watchPolicy } from './watch.mjs';

const PAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BASE = 'http://127.0.0.1:9/lidar/';
export const LIVE_URL = 'ws://127.0.0.1:9/lidar/api/live';
export const WS_URL = 'ws://127.0.0.1:8';

export const HTML = readFileSync(join(PAGE_DIR, 'index.html'), 'utf8');

// The program's rule: the hashes of the one inline script and the one style.
function policyFor(html) {
  const inner = (tag) => html.slice(html.indexOf(`<${tag}>`) + tag.length + 2, html.indexOf(`</${tag}>`));
  const hash = (s) => `'sha256-${createHash('sha256').update(s, 'utf8').digest('base64')}'`;
  return `default-src 'none'; script-src 'self' ${hash(inner('script'))}; style-src ${hash(inner('style'))}; ` +
    "img-src 'self' data:; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; base-uri 'none'; " +
    "form-action 'none'; frame-ancestors 'self'";
}
export const POLICY = policyFor(HTML);

export const CONNECTED = {
  app: 'ZenuLidar', version: '3.3.0', embedded: false, default_lang: 'en', mode: 'setup',
  connected: true, fps: 14.96, model: 'ZNL18', ws_url: null, poses_done: null,
};

export class Stub {
  constructor(page, state) {
    this.page = page;
    this.state = { ...CONNECTED, ...state };
    this.handlers = {};
    this.calls = [];
    this.logs = [];
    this.vendor = true;
    this.live = null;
    this.orderSockets = [];
    this.onOrder = null;
  }

  async install() {
    await this.page.route(`${BASE}**`, (route) => this.serve(route));
    await this.page.routeWebSocket(LIVE_URL, (ws) => {
      this.live = ws;
      ws.onMessage(() => {});
    });
    await this.page.routeWebSocket((u) => u.port === '8', (ws) => {
      const sock = { ws, sent: [] };
      this.orderSockets.push(sock);
      ws.onMessage((m) => {
        const msg = JSON.parse(String(m));
        sock.sent.push(msg);
        if (this.onOrder) this.onOrder(msg, (reply) => ws.send(JSON.stringify(reply)), sock);
      });
    });
  }

  // Every command sent on any local WebSocket server socket.
  commands() { return this.orderSockets.flatMap((s) => s.sent); }
  posted(name) { return this.calls.filter((c) => c.method === 'POST' && c.name === name); }

  async serve(route) {
    const req = route.request();
    const path = new URL(req.url()).pathname.slice('/lidar/'.length);
    if (path === '') {
      return route.fulfill({
        status: 200,
        headers: {
          'content-type': 'text/html; charset=utf-8', 'content-security-policy': POLICY,
          'x-frame-options': 'SAMEORIGIN', 'x-content-type-options': 'nosniff', 'cache-control': 'no-store',
        },
        body: HTML,
      });
    }
    if (path === 'vendor/three.min.js' || path === 'vendor/OrbitControls.js') {
      if (!this.vendor) return route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' });
      return route.fulfill({
        status: 200,
        headers: { 'content-type': 'text/javascript; charset=utf-8', 'x-content-type-options': 'nosniff' },
        body: readFileSync(join(PAGE_DIR, path)),
      });
    }
    if (!path.startsWith('api/')) return route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' });
    const url = new URL(req.url());
    const name = url.pathname.slice('/lidar/api/'.length);
    const raw = req.postData();
    const call = { method: req.method(), name, query: url.searchParams, lang: req.headers()['x-lang'], body: raw ? JSON.parse(raw) : undefined };
    this.calls.push(call);
    let answer;
    if (name === 'state') answer = this.state;
    else if (name === 'logs') answer = { logs: this.logs };
    else if (this.handlers[name]) answer = await this.handlers[name](call.body, call);
    if (answer === undefined || answer === null) return route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' });
    if (answer instanceof Uint8Array) return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: Buffer.from(answer) });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) + '\n' });
  }
}

// A watched page on the stub console: fails on a policy violation, a page
// error or a request off this computer (the shared watch), after fn.
export async function withStub({ state = {}, lang = 'en', setup } = {}, fn) {
  await withPage({ viewport: { width: 1280, height: 900 }, lang }, async (page, problems) => {
    await watchPolicy(page);
    const stub = new Stub(page, state);
    if (setup) setup(stub);
    await stub.install();
    await page.goto(BASE);
    await fn(page, stub, problems);
    // A value that never arrived must not show as a word.
    const stray = await page.evaluate(() => ['step', 'result-card', 'pill'].map((id) => document.getElementById(id).innerText)
      .join('\n').match(/\b(null|undefined|NaN)\b/));
    if (stray) problems.push(`the page shows ${stray[0]}`);
    problems.push(...await policyViolations(page));
    const bare = stub.calls.filter((c) => c.lang !== 'en' && c.lang !== 'th' && c.lang !== 'zh-TW');
    if (bare.length > 0) problems.push(`calls without X-Lang: ${bare.map((c) => c.name).join(', ')}`);
  });
}

// A ZLIR preview frame whose pixel i has the grey value grey(i).
export function zlir(w, h, grey) {
  const b = Buffer.alloc(8 + w * h);
  b.write('ZLIR', 0, 'latin1');
  b.writeUInt16LE(w, 4);
  b.writeUInt16LE(h, 6);
  for (let i = 0; i < w * h; i++) b[8 + i] = grey(i);
  return b;
}

// A KPLV measurement picture: point(i) gives [x, y, z, shown] for pixel i.
export function kplv(w, h, point) {
  const n = w * h;
  const b = Buffer.alloc(16 + 7 * n);
  b.write('KPLV', 0, 'latin1');
  b.writeUInt16LE(w, 12);
  b.writeUInt16LE(h, 14);
  for (let i = 0; i < n; i++) {
    const [x, y, z, shown] = point(i);
    b.writeInt16LE(x, 16 + 2 * i);
    b.writeInt16LE(y, 16 + 2 * (n + i));
    b.writeInt16LE(z, 16 + 2 * (2 * n + i));
    b[16 + 6 * n + i] = shown ? 1 : 0;
  }
  return new Uint8Array(b);
}

export const LEVEL = {
  tilt_deg: 0.4, right_deg: 0.3, down_deg: -0.2, foot: [0.51, 0.49], centre: [0.5, 0.5], focal: [0.9, 1.2],
  distance_mm: 800, table_pct: 92, warn_deg: 2, max_deg: 5,
};
