// The header's launcher banner: the in-game-folder warning, the catalogue's link, the updater's offer with its
// install and progress, the fast retry, and the version comparison.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot } from './support/browser.mjs';
import { status } from './support/fixtures.mjs';

after(closeServer);

const H = '<img src=x id=pwn onerror="window.__pwned=1"><b id=bold>x</b>';
const NOT_YET = 'launcher_check is not available in this version yet';
const catalogueNames = (version, text = null) => ({ version, text, url: 'https://dl.test/vorna-launcher' });

const banner = (page) => page.evaluate(() => {
  const b = document.getElementById('launcherBanner');
  const btn = document.getElementById('launcherBtn');
  return {
    shown: !b.classList.contains('hidden'),
    link: b.classList.contains('link'),
    text: document.getElementById('launcherText').textContent,
    button: btn.classList.contains('hidden') ? null : (btn.disabled || btn.getAttribute('aria-disabled') === 'true' ? 'disabled:' : '') + btn.textContent,
  };
});

test('versionNewer compares dot-separated numbers from the left', async () => {
  const P = await openPage({ status: status() });
  try {
    const cases = [
      ['1.4.10', '1.4.9', true], ['1.4.9', '1.4.10', false], ['1.5', '1.4.99', true], ['1.4', '1.4.0', false],
      ['1.4.0', '1.4', false], ['1.4.8', '1.4.7', true], ['1.4.7', '1.4.7', false], ['2', '1.99.99', true],
      ['1.4.8-beta', '1.4.7', true], ['1.4.x', '1.4.0', false], ['v2.0', '1.0', false], ['1.10', '1.9', true],
      ['1.4.99999999999999999999', '1.4.99999999999999999998', true], ['', '0', false], ['1', '', true],
    ];
    const got = await P.page.evaluate((list) => list.map(([a, b]) => versionNewer(a, b)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  } finally { await P.close(); }
});

test('banner states: warning first, hidden, the catalogue\'s link, the updater\'s offer and its locks', async () => {
  const P = await openPage({ status: status(), answers: { launcher_check: { reject: NOT_YET } } });
  const { page } = P;
  const draw = (st, lu) => page.evaluate(([s, u]) => { S = s; LU = u; render(); }, [st, lu]);
  const found = { notes: null, version: '1.4.8', installing: false, pct: '' };
  try {
    // Until the self-update answers, the check is refused and the banner stays hidden.
    assert.deepEqual(await banner(page), { shown: false, link: false, text: '', button: null });
    const cases = [
      [status({ in_game_dir: true, launcher_update: catalogueNames('1.5.0') }), found,
        { shown: true, link: false, text: 'The launcher is in the Dawn of War II folder - this can crash the game. Move the launcher folder anywhere else (for example to Documents) and start it from there.', button: null }],
      [status(), null, { shown: false, link: false, text: 'The launcher is in the Dawn of War II folder - this can crash the game. Move the launcher folder anywhere else (for example to Documents) and start it from there.', button: null }],
      [status({ launcher_update: catalogueNames('1.4.9') }), null,
        { shown: true, link: true, text: 'New launcher 1.4.9 is available — click to download', button: null }],
      [status({ launcher_update: catalogueNames('1.4.9', { en: 'Launcher 1.4.9: faster downloads', ru: 'Лаунчер 1.4.9' }) }), null,
        { shown: true, link: true, text: 'Launcher 1.4.9: faster downloads', button: null }],
      [status(), found, { shown: true, link: false, text: 'Vorna Launcher 1.4.8 is out', button: 'Update the launcher' }],
      [status({ busy: true }), found, { shown: true, link: false, text: 'Vorna Launcher 1.4.8 is out', button: 'disabled:Update the launcher' }],
      [status({ game_running: true }), found, { shown: true, link: false, text: 'Vorna Launcher 1.4.8 is out', button: 'disabled:Update the launcher' }],
      [status(), { ...found, installing: true, pct: '42%' }, { shown: true, link: false, text: 'Updating the launcher… 42%', button: null }],
    ];
    for (const [st, lu, want] of cases) {
      await draw(st, lu);
      const got = await banner(page);
      if (!want.shown) want.text = got.text;  // a hidden banner's text does not matter
      assert.deepEqual(got, want, JSON.stringify([st.in_game_dir, st.launcher_update, lu]));
    }
    // The link state opens the download page; the offer's banner does nothing itself.
    await draw(status({ launcher_update: catalogueNames('1.4.9') }), null);
    await page.click('#launcherBanner');
    await draw(status({ in_game_dir: true, launcher_update: catalogueNames('1.4.9') }), null);
    await page.click('#launcherBanner');
    await draw(status(), found);
    await page.click('#launcherText');
    await settle(page);
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args), [{ url: 'https://dl.test/vorna-launcher' }]);
    assert.equal((await P.calls('launcher_install')).length, 0);
    // A catalogue text with markup stays text.
    await draw(status({ launcher_update: catalogueNames('1.4.9', H) }), null);
    assert.equal((await banner(page)).text, H);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
  } finally { await P.close(); }
});

test('the catalogue names 1.4.9, the updater finds 1.4.8: offered with its button, checked every minute until 1.4.9', async () => {
  const v = (version) => ({ value: { notes: null, version } });
  const P = await openPage({
    status: status({ launcher_update: catalogueNames('1.4.9') }),
    answers: { launcher_check: [v('1.4.8'), v('1.4.8'), { value: null }, { reject: 'offline' }, v('1.4.9')] },
  });
  const { page } = P;
  const checks = async () => (await P.calls('launcher_check')).length;
  try {
    // The start's check found 1.4.8; the first drawing asked again at once.
    await page.clock.runFor(1);
    await settle(page);
    assert.equal(await checks(), 2);
    assert.deepEqual(await banner(page), { shown: true, link: false, text: 'Vorna Launcher 1.4.8 is out', button: 'Update the launcher' });
    // Then every minute: nothing found and a refusal keep the offer as it was.
    await page.clock.runFor(60000);
    await settle(page);
    assert.equal(await checks(), 3);
    await page.clock.runFor(60000);
    await settle(page);
    assert.equal(await checks(), 4);
    assert.equal((await banner(page)).text, 'Vorna Launcher 1.4.8 is out');
    await page.clock.runFor(60000);
    await settle(page);
    assert.equal(await checks(), 5);
    assert.equal((await banner(page)).text, 'Vorna Launcher 1.4.9 is out');
    // Found what the catalogue names: no more fast retries (the 15-minute loop goes on).
    await page.clock.runFor(10 * 60000);
    await settle(page);
    assert.equal(await checks(), 5);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a copy that cannot update itself: the link stays, 60 fast checks a minute apart, then only the 15-minute loop', async () => {
  const P = await openPage({ status: status({ launcher_update: catalogueNames('1.4.9') }), answers: { launcher_check: { reject: NOT_YET } } });
  const { page } = P;
  const checks = async () => (await P.calls('launcher_check')).length;
  try {
    await page.clock.runFor(1);
    await settle(page);
    assert.equal(await checks(), 2, 'the start\'s check and the first fast retry');
    for (let i = 0; i < 59; i++) {
      await page.clock.runFor(60000);
      await settle(page);
    }
    // 59 minutes: the start's check, 60 fast retries, and the 15-minute loop's three.
    assert.equal(await checks(), 1 + 60 + 3);
    assert.equal(await page.evaluate(() => luTries), 60);
    await page.clock.runFor(60000 * 11);
    await settle(page);
    assert.equal(await checks(), 1 + 60 + 4, 'only the 15-minute loop checks after the hour');
    assert.deepEqual(await banner(page), { shown: true, link: true, text: 'New launcher 1.4.9 is available — click to download', button: null });
  } finally { await P.close(); }
});

test('install: progress in the banner and footer, with and without a total; a refusal brings the offer back', async () => {
  const P = await openPage({ status: status(), answers: {
    launcher_check: { value: { notes: 'faster', version: '1.4.8' } },
    launcher_install: [{ hang: true }],
  } });
  const { page } = P;
  const footer = () => page.evaluate(() => ({
    text: document.getElementById('statusText').textContent,
    html: document.getElementById('statusText').innerHTML,
    meta: document.getElementById('statusMeta').textContent,
    bar: !document.getElementById('bar').classList.contains('hidden'),
    fill: document.getElementById('barFill').style.width,
  }));
  try {
    await settle(page);
    // Progress before any install is known is ignored.
    await page.evaluate(() => { LU = null; });
    await P.emit('launcher_progress', { done: 5, total: 10 });
    assert.equal((await footer()).bar, false);
    await page.evaluate(() => launcherCheck());
    await settle(page);
    await page.click('#launcherBtn');
    await settle(page);
    assert.equal((await P.calls('launcher_install')).length, 1);
    assert.deepEqual(await banner(page), { shown: true, link: false, text: 'Updating the launcher… ', button: null });

    await P.emit('launcher_progress', { done: 4.2e6, total: 1e7 });
    assert.equal((await banner(page)).text, 'Updating the launcher… 42%');
    assert.deepEqual(await footer(), { text: 'Updating the launcher… 42%', html: 'Updating the launcher… <b>42%</b>',
      meta: '4.20 MB / 10.0 MB', bar: true, fill: '42%' });
    // A redraw while the install runs leaves the footer as the progress drew it.
    await page.evaluate(() => render());
    assert.equal((await footer()).html, 'Updating the launcher… <b>42%</b>');
    // No total: the byte count instead of a percentage, the bar at 0 %.
    await P.emit('launcher_progress', { done: 3.4e6, total: null });
    assert.deepEqual(await footer(), { text: 'Updating the launcher… 3.40 MB', html: 'Updating the launcher… <b>3.40 MB</b>',
      meta: '3.40 MB', bar: true, fill: '0%' });
    assert.equal((await banner(page)).text, 'Updating the launcher… 3.40 MB');
    await P.emit('launcher_progress', { done: 12, total: 0 });
    assert.equal((await footer()).fill, '0%');
    await screenshot(page, 'launcher-installing');

    // Refused: the offer is back, the status line too, and the refusal shows as text inside launcherFail.
    await page.evaluate((h) => { window.__fake.state.answers.launcher_install = { reject: h }; }, H);
    await page.evaluate(() => { LU.installing = false; render(); });
    await page.click('#launcherBtn');
    await settle(page);
    assert.deepEqual(await banner(page), { shown: true, link: false, text: 'Vorna Launcher 1.4.8 is out', button: 'Update the launcher' });
    assert.equal(await page.textContent('#toast'), `Could not update the launcher: ${H}`);
    assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast err');
    assert.equal((await footer()).bar, false);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
    // A check during an install does not replace the update being installed.
    await page.evaluate(() => { LU.installing = true; window.__fake.state.answers.launcher_check = { value: { notes: null, version: '9.9.9' } }; });
    await page.evaluate(() => launcherCheck());
    await settle(page);
    assert.equal(await page.evaluate(() => LU.version), '1.4.8');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('while the launcher installs its update, the jobs that write the game\'s files wait and say why', async () => {
  const P = await openPage({ status: status(), answers: {
    launcher_check: { value: { notes: null, version: '1.4.8' } },
    launcher_install: [{ hang: true }],
  } });
  const { page } = P;
  const WHY = 'The launcher is installing its update — it restarts in a moment.';
  const locks = () => page.evaluate(() => ['play', 'repair', 'junk'].map((id) => {
    const el = document.getElementById(id);
    return el.getAttribute('aria-disabled') === 'true' ? el.dataset.why : '';
  }));
  try {
    await settle(page);
    assert.deepEqual(await locks(), ['', '', '']);
    await page.click('#launcherBtn');
    await settle(page);
    assert.deepEqual(await locks(), [WHY, WHY, WHY]);
    // A click on Play tells why and asks nothing of the native side.
    await page.click('#play', { force: true });
    await settle(page);
    assert.equal(await page.textContent('#toast'), WHY);
    assert.equal((await P.calls('play')).length, 0);
    // The status says so too (a page drawn anew while the native side installs).
    await page.evaluate(() => { LU = null; S = { ...S, launcher_installing: true }; render(); });
    assert.deepEqual(await locks(), [WHY, WHY, WHY]);
    // A game update that runs comes first: the launcher's button waits for it.
    await page.evaluate(() => { LU = { notes: null, version: '1.4.8', installing: false, pct: '' }; S = { ...S, launcher_installing: false, busy: true }; render(); });
    assert.equal(await page.evaluate(() => document.getElementById('launcherBtn').dataset.why),
      'Files are being updated — wait until that is done.');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});
