// Start-up: first start without a game folder, a failing first status read, the tray texts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status, firstStart, catalogue } from './support/fixtures.mjs';

after(closeServer);

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);

test('first start without a game folder: Play locked, setup guide shown, the catalogue read reports nothing', async () => {
  const first = firstStart();
  const withCatalogue = { ...first, config: catalogue(), config_loaded: true, channel: 'stable', main_channel: 'stable' };
  const P = await openPage({ status: first, answers: { refresh: { status: withCatalogue } } });
  try {
    const { page } = P;
    // The core's own calls, in order (the online views make theirs beside them).
    const online = /^(c_|mm_live$|net_status$|fb_)/;
    assert.deepEqual((await P.calls()).map((c) => c.cmd).filter((c) => !online.test(c)),
      ['events_get', 'get_status', 'launcher_check', 'set_tray_labels', 'refresh']);
    assert.equal(await text(page, 'play'), 'Play');
    assert.equal(await page.evaluate(() => document.getElementById('play').getAttribute('aria-disabled')), 'true');
    assert.equal(await shown(page, 'setup'), true);
    assert.equal(await text(page, 'gameDir'), '—');
    // No cached catalogue before the first refresh: no change report, no toast, no update.
    assert.equal(await text(page, 'addonCheckNote'), '');
    assert.equal(await shown(page, 'toast'), false);
    assert.equal((await P.calls('start_update')).length, 0);
    // The status line is quiet (no version, catalogue loaded): the footer shows its links instead.
    assert.equal(await text(page, 'statusText'), '');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('footer .status')).display), 'none');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

for (const mode of ['inOrder', 'together']) test(`the first status is drawn and the catalogue asked for before the views take up their own start-up answers (${mode})`, async () => {
  // The page's fonts are in at once: while they load, the first drawing waits for them (the next test) and the
  // views' answers may be taken up first, so a busy machine would decide the order.
  const init = () => {
    FontFaceSet.prototype.check = () => true;
    FontFaceSet.prototype.load = () => Promise.resolve([]);
  };
  const P = await openPage({ status: status(), [mode]: true }, { init });
  try {
    const { page } = P;
    await page.waitForFunction(() => window.__fake.count('refresh') > 0 && window.__fake.count('c_api') > 0);
    const cmds = (await P.calls()).map((c) => c.cmd);
    // The start-up's own two reads go out before any view's start-up call...
    assert.deepEqual(cmds.slice(0, 2), ['events_get', 'get_status']);
    // ...so the drawing (tray texts) and the catalogue read come before the chat, which asks for its rooms only
    // once its own first call (c_status) has answered.
    const core = cmds.filter((c) => ['set_tray_labels', 'refresh', 'c_api'].includes(c));
    assert.deepEqual(core.slice(0, 3), ['set_tray_labels', 'refresh', 'c_api'], cmds.join(' '));
    assert.equal(await text(page, 'play'), 'Play');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a status answer that comes before the page\'s fonts are in is drawn once they are', async () => {
  // The fonts are held: they are not in, and their loading ends when the test says so.
  const init = () => {
    let fontsIn = false;
    let release;
    const held = new Promise((ok) => { release = ok; });
    window.__releaseFonts = () => { fontsIn = true; release([]); };
    FontFaceSet.prototype.check = () => fontsIn;
    FontFaceSet.prototype.load = () => held;
  };
  const P = await openPage({ status: status() }, { init });
  try {
    const { page } = P;
    assert.equal((await P.calls('get_status')).length, 1);
    assert.equal((await P.calls('set_tray_labels')).length, 0, 'drawn before the fonts were in');
    assert.equal((await P.calls('refresh')).length, 0);
    await page.evaluate(() => window.__releaseFonts());
    await settle(page);
    assert.equal((await P.calls('set_tray_labels')).length, 1);
    assert.equal((await P.calls('refresh')).length, 1);
    assert.equal(await text(page, 'play'), 'Play');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('before the catalogue arrives the status line says it is connecting, and offline after a failed fetch', async () => {
  const first = firstStart();
  const offline = { ...first, last_error: 'offline: timed out' };
  const P = await openPage({ status: first, answers: { get_status: [{ status: first }], refresh: { hang: true } } });
  try {
    assert.equal(await text(P.page, 'statusText'), 'Connecting to the update server…');
    await P.setStatus(offline);
    await P.page.evaluate(() => reload());
    // Nothing installed: nothing to play, and nothing can be installed without the server.
    assert.equal(await text(P.page, 'statusText'),
      'No connection to the update server — Vorna cannot be installed without it.');
    assert.equal(await P.page.evaluate(() => document.getElementById('statusText').classList.contains('err')), false);
    await P.setStatus({ ...offline, game_found: true, game_dir: 'C:\\Games\\DoW2', installed_version: '1.3.16', installed_channel: 'stable' });
    await P.page.evaluate(() => reload());
    assert.equal(await text(P.page, 'statusText'),
      'No connection to the update server — you can still play the installed version.');
  } finally { await P.close(); }
});

test('settings that cannot be kept are told as a fault, also while offline', async () => {
  const problem = '/home/p/.config/VornaLauncher/settings.json cannot be written (No space left on device): ' +
    'changes to the settings last only until the launcher closes';
  const offline = { ...firstStart(), last_error: problem + '; offline: timed out', settings_problem: problem };
  const P = await openPage({ status: offline, answers: { refresh: { hang: true } } });
  try {
    assert.equal(await text(P.page, 'statusText'), problem + '; offline: timed out');
    assert.equal(await P.page.evaluate(() => document.getElementById('statusText').classList.contains('err')), true);
  } finally { await P.close(); }
});

test('a failing first status read shows the error and reads again until it answers', async () => {
  const P = await openPage({
    status: status(),
    answers: { get_status: [{ reject: 'state is locked' }, { reject: 'state is locked' }] },
  });
  try {
    const { page } = P;
    assert.equal(await text(page, 'statusText'), 'The launcher did not answer (state is locked). Trying again…');
    assert.equal(await page.evaluate(() => document.getElementById('statusText').classList.contains('err')), true);
    assert.equal((await P.calls('refresh')).length, 0);
    await page.clock.runFor(2000);
    await settle(page);
    assert.equal((await P.calls('get_status')).length, 2);
    assert.equal((await P.calls('refresh')).length, 0);
    await page.clock.runFor(4000);  // the wait doubles
    await settle(page);
    assert.equal((await P.calls('get_status')).length, 3);
    assert.equal((await P.calls('refresh')).length, 1);
    assert.equal(await text(page, 'play'), 'Play');
    assert.equal(await page.evaluate(() => document.getElementById('play').hasAttribute('aria-disabled')), false);
    assert.equal(await text(page, 'statusText'), '');
  } finally { await P.close(); }
});

test('the tray texts are sent once per language', async () => {
  const P = await openPage({ status: status() });
  try {
    const { page } = P;
    await page.evaluate(() => { render(); render(); });
    assert.equal((await P.calls('set_tray_labels')).length, 1);
    await P.setStatus(status({ lang: 'fr' }));
    await page.evaluate(() => reload());
    await page.evaluate(() => reload());
    const sent = await P.calls('set_tray_labels');
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[1].args, { open: 'Ouvrir Vorna Launcher', quit: 'Quitter' });
  } finally { await P.close(); }
});

test('every 15 minutes the catalogue is read again, except while an update runs', async () => {
  const P = await openPage({ status: status() });
  try {
    const { page } = P;
    assert.equal((await P.calls('refresh')).length, 1);
    await page.clock.runFor(15 * 60 * 1000);
    await settle(page);
    assert.equal((await P.calls('refresh')).length, 2);
    await page.evaluate(() => { S.busy = true; });
    await page.clock.runFor(15 * 60 * 1000);
    await settle(page);
    assert.equal((await P.calls('refresh')).length, 2);
  } finally { await P.close(); }
});
