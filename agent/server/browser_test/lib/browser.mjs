// One Debian Chromium for the whole run, and pages watched for what must not
// happen: a script error, a failed request to the console, a server error, or
// any request that leaves this computer.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.ZENU_CHROMIUM || '/usr/bin/chromium';
export const WAIT_MS = 10_000;
// A fixed start for the page clock; the console only shows times it is sent.
const CLOCK_START = new Date('2026-12-15T03:00:00Z');

let browser = null;
let why = '';
try {
  // Chromium's sandbox cannot start as root (CI runs as root).
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    // WebGL in software (SwiftShader) for the bench console's 3-D view.
    args: ['--disable-gpu', '--no-first-run', '--disable-dev-shm-usage', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
    timeout: 60_000,
  });
} catch (e) {
  why = `Chromium cannot start (${CHROMIUM}): ${String(e.message).split('\n')[0]}`;
}
// CI (ZENU_STRICT=1) runs every journey: there a browser that cannot start
// fails the run instead of skipping the journeys.
if (why && process.env.ZENU_STRICT === '1') {
  throw new Error(`${why}; CI (ZENU_STRICT=1) does not skip the browser journeys`);
}

// The reason every journey is skipped, or empty when the browser runs.
export const skipReason = why;
export function theBrowser() { return browser; }
export async function closeBrowser() { if (browser) await browser.close(); }

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);
function isLoopback(url) {
  try {
    const u = new URL(url);
    if (u.protocol === 'data:' || u.protocol === 'blob:' || u.protocol === 'about:') return true;
    return LOOPBACK.has(u.hostname);
  } catch {
    return false;
  }
}

// A fresh context (own storage) with one watched page. `lang` is stored
// before any page script runs; `clock` installs the page clock so pollers,
// toasts and the set-up overlay move only when the journey says.
export async function openPage({ viewport = { width: 1280, height: 800 }, lang = null, clock = true } = {}) {
  const context = await browser.newContext({ viewport, serviceWorkers: 'block', locale: 'en-US' });
  const problems = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (isLoopback(url)) return route.continue();
    problems.push(`request off this computer: ${url}`);
    return route.abort('blockedbyclient');
  });
  if (lang !== null) {
    await context.addInitScript((l) => {
      try { if (!sessionStorage.getItem('__zenu_lang_set')) { localStorage.setItem('zenuprint_lang', l); sessionStorage.setItem('__zenu_lang_set', '1'); } } catch { /* opaque origin */ }
    }, lang);
  }
  const page = await context.newPage();
  let inflight = 0;
  page.on('request', () => { inflight++; });
  page.on('requestfinished', () => { inflight--; });
  page.on('requestfailed', () => { inflight--; });
  // Loaded, and no request under way for a moment (the page clock keeps the
  // pollers still, so this comes soon after the load).
  page.settle = async () => {
    await page.waitForLoadState('load');
    const end = Date.now() + WAIT_MS;
    for (let quiet = 0; quiet < 3;) {
      if (Date.now() > end) throw new Error(`${page.url()} kept ${inflight} request(s) open for ${WAIT_MS} ms`);
      await new Promise((r) => setTimeout(r, 30));
      quiet = inflight === 0 ? quiet + 1 : 0;
    }
  };
  page.on('pageerror', (e) => problems.push(`page error on ${page.url()}: ${e.message}`));
  page.on('requestfailed', (r) => {
    const text = r.failure()?.errorText ?? '';
    // A navigation cancels the previous page's requests; that is no failure.
    if (text === 'net::ERR_ABORTED' || !isLoopback(r.url())) return;
    problems.push(`request failed: ${r.method()} ${r.url()}: ${text}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 500) problems.push(`server error ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  page.on('websocket', (ws) => {
    if (!isLoopback(ws.url().replace(/^ws/, 'http'))) problems.push(`WebSocket off this computer: ${ws.url()}`);
  });
  page.on('dialog', (d) => d.accept());
  if (clock) {
    // Paused: no timer fires unless the journey runs the clock.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(new Date(CLOCK_START.getTime() + 1000));
  }
  return { context, page, problems };
}

// Runs a journey on a watched page and fails it on anything the watch saw.
export async function withPage(opts, fn) {
  const { context, page, problems } = await openPage(opts);
  try {
    await fn(page, problems);
  } finally {
    await context.close();
  }
  if (problems.length > 0) throw new Error(`the page misbehaved:\n  ${problems.join('\n  ')}`);
}

// Waits, bounded, until fn(arg) is true in the page.
export function until(page, fn, arg, what, timeout = WAIT_MS) {
  return page.waitForFunction(fn, arg, { timeout, polling: 50 }).catch((e) => {
    throw new Error(`waited ${timeout} ms for ${what}: ${e.message.split('\n')[0]}`);
  });
}

// Waits, bounded, until the page shows text (anywhere, as rendered).
export async function untilText(page, text, timeout = WAIT_MS) {
  try {
    await until(page, (t) => document.body && document.body.innerText.includes(t), text, `the text ${JSON.stringify(text)}`, timeout);
  } catch (e) {
    const shown = await page.evaluate(() => document.body.innerText).catch(() => '?');
    throw new Error(`${e.message}\n--- the page showed:\n${shown.slice(0, 3000)}`);
  }
}

// Waits, bounded, for a condition checked in Node (files, the fixture).
export async function eventually(fn, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`waited ${timeout} ms for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs the page clock by one period at a time until the page shows text:
// for lines that the agent may still be writing when the poller runs.
export async function tickUntilText(page, ms, text, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    await page.clock.runFor(ms);
    const shown = await page.evaluate((t) => document.body.innerText.includes(t), text);
    if (shown) return;
    if (Date.now() > end) return untilText(page, text, 1);
    await new Promise((r) => setTimeout(r, 100));
  }
}
