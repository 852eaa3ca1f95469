// The printers page over a fake lpstat: rows, the default badge, and the
// selection that reaches config.json (all checked and none checked both
// store [], which means every printer).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { eventually, skipReason, untilText, withPage } from '../lib/browser.mjs';
import { rowCheckbox } from '../lib/console.mjs';
import { CONFIGURED, sharedEnv } from '../lib/envs.mjs';

const PRINTERS = 'Label\nOffice\nsystem default destination: Office\n';

describe('Printers', { skip: skipReason || false }, () => {
  it('rows with the default badge; the selection saved is what config.json holds', async () => {
    const env = await sharedEnv(CONFIGURED);
    await env.setPrinters(PRINTERS);
    await withPage({}, async (page) => {
      await page.goto(env.page('/printers'));
      const saveSel = page.getByRole('button', { name: /Save Selection/ });
      assert.equal(await saveSel.count(), 1, 'the printers page has its selection');
      await untilText(page, 'Office');
      await untilText(page, 'Label');
      await untilText(page, 'Default');
      // The badge sits in the default printer's row only.
      const badgeRows = await page.evaluate(() => [...document.querySelectorAll('*')]
        .filter((e) => e.children.length === 0 && e.textContent.trim() === 'Default' && e.offsetParent !== null)
        .map((e) => { let r = e; while (r && !/Label|Office/.test(r.textContent)) r = r.parentElement; return r ? r.textContent : ''; }));
      assert.equal(badgeRows.length, 1, 'one Default badge');
      assert.match(badgeRows[0], /Office/);
      assert.doesNotMatch(badgeRows[0], /Label/);

      const label = await rowCheckbox(page, 'Label');
      const office = await rowCheckbox(page, 'Office');
      assert.ok(await label.isChecked(), 'with no stored selection every printer is checked');
      assert.ok(await office.isChecked());

      const steps = [
        { label: false, office: true, stored: ['Office'] },
        { label: true, office: true, stored: [] },
        { label: true, office: false, stored: ['Label'] },
        { label: false, office: false, stored: [] },
      ];
      for (const s of steps) {
        await label.setChecked(s.label);
        await office.setChecked(s.office);
        await saveSel.click();
        await eventually(() => JSON.stringify(env.config().selected_printers) === JSON.stringify(s.stored),
          `config.json to list ${JSON.stringify(s.stored)} (Label ${s.label}, Office ${s.office})`);
      }

      // The page follows the stored selection after a reload.
      await label.setChecked(false);
      await office.setChecked(true);
      await saveSel.click();
      await eventually(() => JSON.stringify(env.config().selected_printers) === '["Office"]', 'the selection ["Office"]');
      await page.reload();
      await untilText(page, 'Office');
      assert.ok(!(await (await rowCheckbox(page, 'Label')).isChecked()), 'Label unchecked after reload');
      assert.ok(await (await rowCheckbox(page, 'Office')).isChecked(), 'Office checked after reload');

      await env.setPrinters('');
      await page.reload();
      await untilText(page, 'No printers found');
    });
    await env.setPrinters(PRINTERS);
  });
});
