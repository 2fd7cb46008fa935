// Settings -> General: each field's command with its JSON type, fields kept while they are being changed, the
// tab column, the maintenance locks, the clean-up dialog's closing rules and the two-click removal.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status, hotkeyState } from './support/fixtures.mjs';

after(closeServer);

const H = '<img src=x id=pwn onerror="window.__pwned=1"><b id=bold>x</b>';
const shown = (page, sel) => page.evaluate((s) => { const e = document.querySelector(s); return !!e && !e.classList.contains('hidden'); }, sel);
const openSettings = (page) => page.click('header .tab[data-view="settings"]');
const sets = async (P) => (await P.calls('set_setting')).map((c) => c.args);

test('each General field sends set_setting with the value in its JSON type, then reads the status', async () => {
  const P = await openPage({ status: status({ usage_stats: null, lan_share: null, mute_mention: null, close_quits: null }) });
  const { page } = P;
  try {
    await openSettings(page);
    // Unset flags: usage count and LAN sharing count as on, the two behaviour switches as off.
    assert.deepEqual(await page.evaluate(() => ['usage', 'lanShare', 'muteMention', 'closeQuits'].map((id) => document.getElementById(id).checked)),
      [true, true, false, false]);
    const cases = [
      [() => page.selectOption('#cache', '2048'), { key: 'cache_mb', value: 2048 }],
      [() => page.selectOption('#cache', '0'), { key: 'cache_mb', value: 0 }],
      [() => page.selectOption('#lang', 'de'), { key: 'lang', value: 'de' }],
      [() => page.selectOption('#lang', ''), { key: 'lang', value: '' }],
      [() => page.click('#usage'), { key: 'usage_stats', value: false }],
      [() => page.click('#lanShare'), { key: 'lan_share', value: false }],
      [() => page.click('#muteMention'), { key: 'mute_mention', value: true }],
      [() => page.click('#closeQuits'), { key: 'close_quits', value: true }],
      [() => page.click('#closeQuits'), { key: 'close_quits', value: false }],
    ];
    for (const [act, want] of cases) {
      const before = (await P.calls()).length;
      await act();
      await settle(page);
      const after = (await P.calls()).slice(before).filter((c) => c.cmd !== 'set_tray_labels');
      assert.deepEqual(after.map((c) => c.cmd), ['set_setting', 'get_status'], JSON.stringify(want));
      assert.deepEqual(after[0].args, want);
      // The types themselves: a text "2048" would clear the cache limit on the native side.
      assert.equal(typeof after[0].args.value, typeof want.value);
    }
    // The fixture's status now holds what was sent; the fields show it.
    assert.deepEqual(await page.evaluate(() => [S.cache_mb, S.usage_stats, S.close_quits]), [0, false, false]);
    assert.equal(await page.inputValue('#cache'), '0');
    await page.click('#browse');
    await page.click('#openDir');
    await settle(page);
    assert.equal((await P.calls('pick_game_dir')).length, 1);
    assert.equal((await P.calls('open_game_dir')).length, 1);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a cache limit that is none of the choices shows no choice; choosing one sends it', async () => {
  const P = await openPage({ status: status({ cache_mb: 4096 }) });
  const { page } = P;
  try {
    await openSettings(page);
    assert.equal(await page.evaluate(() => document.getElementById('cache').selectedIndex), -1);
    await page.selectOption('#cache', '12288');
    await settle(page);
    assert.deepEqual((await sets(P)).at(-1), { key: 'cache_mb', value: 12288 });
  } finally { await P.close(); }
});

test('a field being changed is not put back by a redraw until its status read arrives', async () => {
  const P = await openPage({ status: status(), answers: { set_setting: { hang: true } } });
  const { page } = P;
  try {
    await openSettings(page);
    await page.click('#usage');  // unticks; its set_setting never answers
    await page.selectOption('#cache', '2048');
    await settle(page);
    // A redraw from another event (the game started) while both changes are on their way.
    await P.emit('game_running', true);
    await settle(page);
    assert.equal(await page.evaluate(() => document.getElementById('usage').checked), false);
    assert.equal(await page.inputValue('#cache'), '2048');
    // A focused select is being changed too: a status with another value does not replace the choice.
    await P.answer('set_setting', { value: null });
    await page.focus('#lang');
    await page.evaluate(() => { document.getElementById('lang').value = 'fr'; S.lang = 'ru'; render(); });
    assert.equal(await page.inputValue('#lang'), 'fr');
    await page.evaluate(() => { document.getElementById('lang').blur(); render(); });
    assert.equal(await page.inputValue('#lang'), 'ru');
    // Other ticks still follow the status.
    await page.evaluate(() => { S.close_quits = true; render(); });
    assert.equal(await page.evaluate(() => document.getElementById('closeQuits').checked), true);
  } finally { await P.close(); }
});

test('the tab column shows one panel at a time; the bindings are read on the hotkeys panel\'s first opening', async () => {
  const P = await openPage({ status: status(), answers: { hotkeys_get: [{ reject: 'Documents folder not found' }, { value: hotkeyState() }] } });
  const { page } = P;
  try {
    await openSettings(page);
    const panels = () => page.evaluate(() => ['setMain', 'setNet', 'setGame', 'hotkeys'].filter((id) => !document.getElementById(id).classList.contains('hidden')));
    const onTab = () => page.evaluate(() => document.querySelector('.set-tab.on').dataset.set);
    assert.deepEqual(await panels(), ['setMain']);
    assert.equal((await P.calls('hotkeys_get')).length, 0);
    for (const id of ['setNet', 'setGame', 'hotkeys', 'setMain']) {
      await page.click(`.set-tab[data-set="${id}"]`);
      await settle(page);
      assert.deepEqual(await panels(), [id]);
      assert.equal(await onTab(), id);
    }
    // The first read failed: its text shows in the panel, and the next opening reads again.
    assert.equal((await P.calls('hotkeys_get')).length, 1);
    assert.equal(await page.textContent('#hkList'), 'Documents folder not found');
    await page.click('.set-tab[data-set="hotkeys"]');
    await settle(page);
    assert.equal((await P.calls('hotkeys_get')).length, 2);
    await page.click('.set-tab[data-set="setMain"]');
    await page.click('.set-tab[data-set="hotkeys"]');
    await settle(page);
    assert.equal((await P.calls('hotkeys_get')).length, 2, 'a loaded editor is not read again');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('repair and clean-up lock while busy, while the game runs and without a version; remove does not', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    const locks = () => page.evaluate(() => ['repair', 'junk', 'uninstall'].map((id) => document.getElementById(id))
      .map((b) => b.disabled || b.getAttribute('aria-disabled') === 'true'));
    assert.deepEqual(await locks(), [false, false, false]);
    for (const [over, why] of [[{ busy: true }, 'Files are being updated — wait until that is done.'],
      [{ game_running: true }, 'The game is running — close it first.'], [{ installed_version: '' }, 'Nothing is installed yet.']]) {
      await page.evaluate((o) => { Object.assign(S, o); render(); }, over);
      assert.deepEqual(await locks(), [true, true, false], JSON.stringify(over));
      // Each says why, on hover and when clicked; the click starts nothing.
      assert.deepEqual(await page.evaluate(() => ['repair', 'junk'].map((id) => document.getElementById(id).title)), [why, why]);
      await openSettings(page);
      await page.click('#junk', { force: true });
      assert.equal(await page.textContent('#toast'), why);
      assert.equal(await page.evaluate(() => !!document.querySelector('.modal')), false);
      await page.evaluate(() => { Object.assign(S, { busy: false, game_running: false, installed_version: '1.3.16' }); render(); });
    }
    assert.equal(await page.textContent('#about'), 'Vorna Launcher 1.4.7 · windows');
    await openSettings(page);
    await page.click('#repair');
    await settle(page);
    assert.deepEqual((await P.calls('start_update')).map((c) => c.args), [{ repair: true }]);
  } finally { await P.close(); }
});

test('the clean-up dialog closes only through its two buttons', async () => {
  const P = await openPage({ status: status(), answers: { clean_junk: [
    { value: { backup: '\\\\?\\C:\\Games\\DoW2\\.vorna_cache\\junk-1717243200', moved: ['winmm.dll', 'Vorna_DLLs/old.dll'], uninjected: [] } },
    { value: { backup: 'C:\\x', moved: [], uninjected: [] } },
    { value: { backup: 'C:\\x', moved: [], problems: ['C:\\G\\Other.launchconfig: stream did not contain valid UTF-8'], uninjected: [] } },
    { reject: H },
  ] } });
  const { page } = P;
  const dialog = () => shown(page, '.modal.junk-ask');
  try {
    await openSettings(page);
    await page.click('#junk');
    assert.equal(await dialog(), true);
    assert.equal(await page.textContent('.modal h3'), 'Clean up the junk?');
    // The dialog's heading in the headings' gold capitals (every rule of the style sheet is read).
    assert.deepEqual(await page.evaluate(() => { const cs = getComputedStyle(document.querySelector('.modal h3')); return [cs.textTransform, cs.color]; }),
      ['uppercase', 'rgb(212, 175, 85)']);
    // A click on the dimmed window and Escape leave it open.
    await page.mouse.click(10, 10);
    await page.keyboard.press('Escape');
    assert.equal(await dialog(), true);
    await page.click('#jkNo');
    assert.equal(await dialog(), false);
    assert.equal((await P.calls('clean_junk')).length, 0);

    // Clean up: the files moved are counted, then a check and repair puts the ticked add-ons back.
    await page.click('#junk');
    await page.click('#jkDo');
    await settle(page);
    assert.equal(await dialog(), false);
    assert.equal(await page.textContent('#toast'), 'Cleaned up: 2 files moved to C:\\Games\\DoW2\\.vorna_cache\\junk-1717243200');
    assert.deepEqual((await P.calls('start_update')).map((c) => c.args), [{ repair: true }]);

    // Nothing found: said so, and the repair still runs.
    await page.evaluate(() => { S.busy = false; render(); });
    await page.click('#junk');
    await page.click('#jkDo');
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'Nothing to clean up');
    assert.equal((await P.calls('start_update')).length, 2);

    // A launch configuration that could not be edited: named as a fault; the repair still runs.
    await page.evaluate(() => { S.busy = false; render(); });
    await page.click('#junk');
    await page.click('#jkDo');
    await settle(page);
    assert.equal(await page.textContent('#toast'),
      'Nothing to clean up — Could not be written: C:\\G\\Other.launchconfig: stream did not contain valid UTF-8.');
    assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast err');
    assert.equal((await P.calls('start_update')).length, 3);

    // A refusal: shown unchanged, as text, and no repair.
    await page.evaluate(() => { S.busy = false; render(); });
    await page.click('#junk');
    await page.click('#jkDo');
    await settle(page);
    assert.equal(await page.textContent('#toast'), H);
    assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast err');
    assert.equal((await P.calls('start_update')).length, 3);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
  } finally { await P.close(); }
});

test('remove arms for 6 s: a second click within them removes, a later one only arms again', async () => {
  const P = await openPage({ status: status(), answers: { uninstall_vorna: [{ value: { files: 1234, removed: [] } }, { reject: H }] } });
  const { page } = P;
  const label = () => page.textContent('#uninstall');
  try {
    await openSettings(page);
    assert.equal(await label(), 'Remove Vorna completely');
    await page.click('#uninstall');
    assert.equal(await label(), 'Sure? Press again to remove');
    // A redraw while armed keeps the question.
    await page.evaluate(() => render());
    assert.equal(await label(), 'Sure? Press again to remove');
    await page.clock.runFor(6000);
    assert.equal(await label(), 'Sure? Press again to remove');
    await page.clock.runFor(100);
    assert.equal(await label(), 'Remove Vorna completely');
    await page.clock.runFor(900);
    // 7 s after the first click: this click only arms again.
    await page.click('#uninstall');
    assert.equal(await label(), 'Sure? Press again to remove');
    assert.equal((await P.calls('uninstall_vorna')).length, 0);

    await page.clock.runFor(2000);
    const refreshes = (await P.calls('refresh')).length;
    await P.setStatus(status({ installed_version: '', installed_channel: '' }));
    await page.click('#uninstall');
    await settle(page);
    assert.equal((await P.calls('uninstall_vorna')).length, 1);
    assert.equal(await page.textContent('#toast'), 'Vorna removed (1234 files). Steam is checking the game files now');
    assert.equal((await P.calls('refresh')).length, refreshes + 1);
    assert.equal(await label(), 'Remove Vorna completely');
    assert.equal(await page.evaluate(() => document.getElementById('uninstall').disabled), false);
    // The window now offers the install.
    assert.equal(await page.textContent('#play'), 'Install Vorna');
    // The label timer of the earlier arming must not bring the question back.
    await page.clock.runFor(7000);
    assert.equal(await label(), 'Remove Vorna completely');

    // A refusal is shown as text; the button is usable again.
    await page.click('#uninstall');
    await page.clock.runFor(500);
    await page.click('#uninstall');
    await settle(page);
    assert.equal(await page.textContent('#toast'), H);
    assert.equal(await label(), 'Remove Vorna completely');
    assert.equal(await page.evaluate(() => document.getElementById('uninstall').disabled), false);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
  } finally { await P.close(); }
});

test('remove: a wall clock that steps neither keeps the button armed nor disarms it', async () => {
  const P = await openPage({ status: status(), answers: { uninstall_vorna: [{ value: { files: 1, removed: [] } }] } });
  const { page } = P;
  const label = () => page.textContent('#uninstall');
  const stepWall = async (ms) => page.clock.setSystemTime(await page.evaluate(() => Date.now()) + ms);
  try {
    await openSettings(page);
    await page.click('#uninstall');
    // The clock is put back a day: 7 s later the click only arms again.
    await stepWall(-86400000);
    await page.clock.runFor(7000);
    assert.equal(await label(), 'Remove Vorna completely');
    await page.click('#uninstall');
    assert.equal(await label(), 'Sure? Press again to remove');
    assert.equal((await P.calls('uninstall_vorna')).length, 0);
    // The clock jumps a day ahead: a click a second later still removes.
    await stepWall(86400000);
    await page.clock.runFor(1000);
    assert.equal(await label(), 'Sure? Press again to remove');
    await page.click('#uninstall');
    await settle(page);
    assert.equal((await P.calls('uninstall_vorna')).length, 1);
  } finally { await P.close(); }
});

test('a removal that left files names them and why, as text, and the status line keeps them', async () => {
  const left = { files: 0, removed: [], not_removed: ['Vorna/mod.sga: Permission denied', H], not_restored: ['GameAssets/ui.lua: Read-only file system'] };
  const P = await openPage({ status: status(), answers: { uninstall_vorna: [{ value: left }] } });
  const { page } = P;
  try {
    await openSettings(page);
    await page.click('#uninstall');
    await page.clock.runFor(500);
    await P.setStatus(status({ last_error: 'Vorna was removed except: Vorna/mod.sga: Permission denied' }));
    await page.click('#uninstall');
    await settle(page);
    assert.equal(await page.textContent('#toast'),
      'Vorna removed (0 files). Steam is checking the game files now. Not removed: Vorna/mod.sga: Permission denied; ' + H +
      '; GameAssets/ui.lua: Read-only file system.');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
    assert.match(await page.textContent('#statusText'), /Vorna was removed except: Vorna\/mod\.sga: Permission denied/);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
  } finally { await P.close(); }
});

test('refusals of the folder opener and hostile status texts stay text in the General panel', async () => {
  const P = await openPage({ status: status({ game_dir: H, os: H, launcher_version: H }), answers: { open_game_dir: { reject: H } } });
  const { page } = P;
  try {
    await openSettings(page);
    assert.equal(await page.textContent('#gameDir'), H);
    assert.equal(await page.textContent('#about'), `Vorna Launcher ${H} · ${H}`);
    await page.click('#openDir');
    await settle(page);
    assert.equal(await page.textContent('#toast'), H);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
  } finally { await P.close(); }
});
