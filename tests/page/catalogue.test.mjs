// The report of what a catalogue read changed in the add-ons.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status, catalogue, comp, firstStart } from './support/fixtures.mjs';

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

// A mirror that failed during a catalogue read is reported while the read runs; once its answer is drawn, a failure
// line of that read that comes late never stands over it (the footer then shows the catalogue's links, or the
// offline sentence). A failure during a read still open, or during an update, is shown.
test('a mirror failure line never overwrites the line of a finished catalogue read', async () => {
  const links = [{ title: 'Rules', url: 'https://rules.test/' }];
  const loaded = status({ installed_version: '', installed_channel: '', config: catalogue({ links }) });
  const offline = firstStart();
  offline.last_error = 'offline: no mirror answered';
  const cases = [
    { what: 'the second mirror answered', answer: loaded, line: '', quiet: true },
    // Nothing installed: the line does not promise an installed version to play.
    { what: 'no mirror answered', answer: offline, line: 'No connection to the update server — Vorna cannot be installed without it.', quiet: false },
  ];
  for (const c of cases) {
    const P = await openPage({ status: firstStart(), answers: { refresh: [{ status: c.answer }, { hang: true }] } });
    const { page } = P;
    const footer = () => page.evaluate(() => ({
      line: document.getElementById('statusText').textContent,
      quiet: document.querySelector('footer').classList.contains('quiet'),
    }));
    try {
      assert.deepEqual(await footer(), { line: c.line, quiet: c.quiet }, c.what);
      await P.emit('net', 'fail\thttps://m1.test/\tconnection refused');
      await settle(page);
      assert.deepEqual(await footer(), { line: c.line, quiet: c.quiet }, c.what + ': a late failure line is not drawn');
      // A read that is still open shows its mirrors' failures.
      await page.evaluate(() => { refresh(); });
      await P.emit('net', 'fail\thttps://m2.test/\tconnection refused');
      assert.equal((await footer()).line, 'https://m2.test/ is not responding, trying the next one…', c.what);
    } finally { await P.close(); }
  }
});
