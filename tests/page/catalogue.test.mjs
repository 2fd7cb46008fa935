// The report of what a catalogue read changed in the add-ons.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status, catalogue, comp } from './support/fixtures.mjs';

after(closeServer);

test('changed, new, re-optioned and removed add-ons are counted, the removed named, the rest marked', async () => {
  const cached = status();
  const fresh = status({
    config: catalogue({ components: [
      comp('zelgo', 'Zelgo netcode', '1.3.0', [{ id: 'mode', choices: [{ value: 'a' }, { value: 'b' }] }]),
      comp('pikendrell', 'Pikendrell UI', 'pikendrell-0.10.1', [{ id: 'scale', choices: [] }]),
      comp('ulvastin', { en: 'Ulvastin relay', ru: 'Ульвастин' }, '0.1.0', []),
    ] }),
  });
  const P = await openPage({ status: cached, answers: { refresh: [{ status: fresh }] } });
  const { page } = P;
  try {
    const msg = 'Add-ons changed: 4 - marked below · removed: Yastrel balance';
    assert.equal(await page.textContent('#addonCheckNote'), msg);
    assert.equal(await page.textContent('#toast'), msg);
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), false);
    assert.deepEqual(await page.evaluate(() => ({ ...COMP_CHG })), { zelgo: 'ver', pikendrell: 'opts', ulvastin: 'new' });

    // A later read that finds another change of the same add-on replaces its mark; earlier marks stay.
    const later = structuredClone(fresh);
    later.config.components[2].version = '0.2.0';
    await P.answer('refresh', { status: later });
    const changes = await page.evaluate(() => refresh());
    assert.deepEqual(changes.map((c) => c.text), ['Ulvastin relay: 0.1.0 → 0.2.0']);
    assert.deepEqual(await page.evaluate(() => ({ ...COMP_CHG })), { zelgo: 'ver', pikendrell: 'opts', ulvastin: 'ver' });
    assert.equal(await page.textContent('#addonCheckNote'), 'Add-ons changed: 1 - marked below');
  } finally { await P.close(); }
});

test('a refused catalogue read is shown and keeps the held status', async () => {
  const P = await openPage({ status: status(), answers: { refresh: { reject: 'offline: no mirror answered' } } });
  const { page } = P;
  try {
    assert.equal(await page.textContent('#toast'), 'offline: no mirror answered');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
    assert.equal(await page.evaluate(() => S.installed_version), '1.3.16');
    assert.equal(await page.evaluate(() => refresh()), null);
  } finally { await P.close(); }
});
