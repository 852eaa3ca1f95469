// The logs page follows the log with a cursor: since=0 first, then the last
// total, so 600 lines fed between polls each show once and in order; Clear
// View hides what was shown and new lines keep coming.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { skipReason, tickUntilText, until, withPage } from '../lib/browser.mjs';
import { CONFIGURED, sharedEnv } from '../lib/envs.mjs';

// Each named client gives two log lines (the message and "Device named: …").
const BATCHES = 3;
const PER_BATCH = 100;

const namedIn = (text, prefix) => [...text.matchAll(new RegExp(`Device named: ${prefix}-(\\d{4})`, 'g'))].map((m) => Number(m[1]));

describe('Logs', { skip: skipReason || false }, () => {
  it('asks since the last total; fed lines show once, in order; Clear View keeps following', async () => {
    const env = await sharedEnv(CONFIGURED);
    await withPage({}, async (page) => {
      const asked = [];
      const totals = [];
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname === '/api/logs') asked.push(u.searchParams.get('since'));
      });
      page.on('response', (r) => {
        if (new URL(r.url()).pathname !== '/api/logs') return;
        const slot = totals.push(undefined) - 1;
        r.json().then((j) => { totals[slot] = j.total; }, () => { totals[slot] = null; });
      });
      await page.goto(env.page('/logs'));
      const clear = page.getByRole('button', { name: /Clear View/ });
      assert.equal(await clear.count(), 1, 'the logs page has its log view');
      await until(page, () => true, null, 'load');
      await waitTotals(totals, 1);
      assert.equal(asked[0], '0', 'the first request asks since=0');

      for (let b = 0; b < BATCHES; b++) {
        await env.log('batch', b * PER_BATCH + 1, PER_BATCH);
        await tickUntilText(page, 3000, `Device named: batch-${String((b + 1) * PER_BATCH).padStart(4, '0')}`);
      }
      const text = await page.evaluate(() => document.body.innerText);
      const want = Array.from({ length: BATCHES * PER_BATCH }, (_, i) => i + 1);
      assert.deepEqual(namedIn(text, 'batch'), want, 'every fed line once, in order');
      // Each later request asks since the total the previous answer gave.
      await waitTotals(totals, asked.length);
      for (let i = 1; i < asked.length; i++) {
        assert.equal(asked[i], String(totals[i - 1]), `request ${i + 1} asks since the last total`);
      }
      await checkCount(page);

      await clear.click();
      await until(page, () => !document.body.innerText.includes('Device named: batch-'), null, 'Clear View to hide the rows');
      await env.log('after', 1, 5);
      await tickUntilText(page, 3000, 'Device named: after-0005');
      const later = await page.evaluate(() => document.body.innerText);
      assert.deepEqual(namedIn(later, 'after'), [1, 2, 3, 4, 5]);
      assert.deepEqual(namedIn(later, 'batch'), []);
      await checkCount(page);
    });
  });
});

async function waitTotals(totals, n) {
  const end = Date.now() + 10_000;
  while (totals.length < n || totals.slice(0, n).includes(undefined)) {
    if (Date.now() > end) throw new Error(`waited for ${n} answers of /api/logs, have ${totals.length}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The count the page shows equals the rows it shows.
async function checkCount(page) {
  const { rows, count } = await page.evaluate(() => ({
    rows: document.querySelectorAll('#lg-rows > tr').length,
    count: document.getElementById('lg-count').textContent.trim(),
  }));
  assert.equal(count, String(rows), 'the line count');
}
