// What the page does not know, or cannot do now, it says: one source per fact, and every place that shows the fact
// says the same. A catalogue that did not come (news, footer, Play), a control that cannot act (its reason on hover
// and click), a target older than the installed version (going back, never an update), a channel that is gone, the
// online service out of reach (Online block, chat, lobbies), and the notice and the game folder's path laid out so
// that they hide nothing and break no word.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot } from './support/browser.mjs';
import { status, catalogue, firstStart } from './support/fixtures.mjs';

after(closeServer);

const SIZES = [[1120, 700], [900, 600]];
const shown = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.classList.contains('hidden') && el.getClientRects().length > 0;
}, id);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const hideToast = (page) => page.evaluate(() => document.getElementById('toast').classList.add('hidden'));

// ---- the catalogue ------------------------------------------------------------------------------------------

test('a first start without the update server: the news, the footer and Play say the same, and Play says why', async () => {
  const first = { ...firstStart(), game_found: true, steam_found: true, game_dir: 'C:\\Games\\DoW2' };
  const P = await openPage({ status: first, answers: { refresh: { hang: true } } });
  const { page } = P;
  try {
    // Before the read answers: still connecting, everywhere.
    const connecting = 'Connecting to the update server…';
    assert.equal(await text(page, '#news .n-empty'), connecting);
    assert.equal(await text(page, '#statusText'), connecting);
    assert.equal(await text(page, '#play'), 'Install Vorna');
    assert.equal(await page.getAttribute('#play', 'aria-disabled'), 'true');
    assert.equal(await page.getAttribute('#play', 'title'), connecting);
    assert.equal(await text(page, '#allCompList .a-note'), connecting);

    // The read failed: no connection, and with nothing installed nothing can be installed.
    await P.setStatus({ ...first, last_error: 'offline: no mirror answered' });
    await page.evaluate(() => reload());
    const offline = 'No connection to the update server — Vorna cannot be installed without it.';
    assert.equal(await text(page, '#statusText'), offline);
    assert.equal(await text(page, '#news .n-empty'), 'No connection to the update server: no news.');
    assert.equal(await page.getAttribute('#play', 'title'), offline);
    // A click on the grey Install says why and starts nothing.
    await page.click('#play', { force: true });
    await settle(page);
    assert.equal(await text(page, '#toast'), offline);
    assert.equal((await P.calls('switch_to')).length, 0);
    // The version button has nothing to offer and says why too.
    assert.equal(await page.getAttribute('#verBtn', 'title'), offline);
    await hideToast(page);
    await page.click('#verBtn', { force: true });
    assert.equal(await text(page, '#toast'), offline);
    assert.equal(await shown(page, 'verList'), false);
    // The Add-ons view has no list to show, and says why rather than showing an empty one.
    assert.equal(await text(page, '#allCompList .a-note'), offline);
    await screenshot(page, 'unknown-offline-first-start');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('Play says why it cannot start, on hover and when clicked, in each state', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    assert.equal(await page.getAttribute('#play', 'aria-disabled'), null);
    for (const [over, label, why] of [
      [{ busy: true }, 'Updating…', 'Files are being updated — wait until that is done.'],
      [{ game_running: true }, 'Game is running', 'The game is running — close it first.'],
      [{ game_found: false }, 'Play', 'Dawn of War II: Retribution was not found — choose its folder first.'],
    ]) {
      await page.evaluate((o) => { S = { ...S, ...o }; render(); }, over);
      assert.equal(await text(page, '#play'), label);
      assert.equal(await page.getAttribute('#play', 'title'), why, label);
      await hideToast(page);
      await page.click('#play', { force: true });
      await settle(page);
      assert.equal(await text(page, '#toast'), why, label);
      assert.deepEqual((await P.calls('play')).length + (await P.calls('switch_to')).length, 0, label);
      await page.evaluate(() => { S = { ...S, busy: false, game_running: false, game_found: true }; render(); });
    }
    // Able again: no reason left behind, and the click plays.
    assert.equal(await page.getAttribute('#play', 'title'), null);
    await page.click('#play');
    await settle(page);
    assert.equal((await P.calls('play')).length, 1);
  } finally { await P.close(); }
});

// ---- a target older than the installed version; a channel that is gone ----------------------------------------

test('going back is shown as going back: the offer, its button, the gone channel and the repair note', async () => {
  const only10 = catalogue({ channels: [
    { archive: false, badge: null, default: true, description: 'Stable', id: 'stable', name: 'Vorna 1.0', version: '1.0' },
  ] });
  const behind = catalogue({ channels: [
    { archive: false, badge: null, default: true, description: 'Stable', id: 'stable', name: 'Vorna 1.0', version: '1.0' },
    { archive: false, badge: 'Beta', default: false, description: 'Next', id: 'beta', name: 'Vorna 2.0 beta', version: '1.9' },
  ] });
  const beta20 = { installed_version: '2.0', installed_channel: 'beta', costs: {} };
  const P = await openPage({ status: status() });
  const { page } = P;
  const offer = () => page.evaluate(() => ({
    shown: !document.getElementById('updBox').classList.contains('hidden'),
    back: document.getElementById('updBox').classList.contains('back'),
    text: document.querySelector('#updText b')?.textContent ?? '',
    button: document.getElementById('updateBtn').textContent,
    warn: document.getElementById('verWarn').classList.contains('hidden') ? '' : document.getElementById('verWarn').textContent,
    repair: document.getElementById('repairBack').classList.contains('hidden') ? '' : document.getElementById('repairBack').textContent,
  }));
  try {
    for (const [name, over, want] of [
      ['the player\'s channel retired', { ...beta20, config: only10, channel: 'stable', target_version: '1.0', channel_gone: 'beta', target_older: true },
        { shown: true, back: true, text: 'Vorna 1.0 (1.0) is older than your 2.0: switching takes the game back.', button: 'Go back',
          warn: 'Your channel beta is no longer published.', repair: 'Repair brings the files to 1.0: this takes the game back from 2.0.' }],
      ['a mirror behind serves an older catalogue', { ...beta20, config: behind, channel: 'beta', target_version: '1.9', target_older: true },
        { shown: true, back: true, text: 'Vorna 2.0 beta (1.9) is older than your 2.0: switching takes the game back.', button: 'Go back',
          warn: '', repair: 'Repair brings the files to 1.9: this takes the game back from 2.0.' }],
      ['a newer version is an update', { installed_version: '1.3.15', costs: {} },
        { shown: true, back: false, text: 'Switch to Vorna 1.3.16 — download the changes', button: 'Update now', warn: '', repair: '' }],
      ['versions compared by their numbers: 1.10 is newer than 1.9', { ...beta20, installed_version: '1.9', config: catalogue({ channels: [
        { archive: false, badge: null, default: true, description: null, id: 'beta', name: 'B', version: '1.10' }] }) },
        { shown: true, back: false, text: 'Switch to B — download the changes', button: 'Update now', warn: '', repair: '' }],
    ]) {
      await P.setStatus(status(over));
      await page.evaluate(() => reload());
      assert.deepEqual(await offer(), want, name);
    }
    await P.setStatus(status({ ...beta20, config: only10, channel: 'stable', target_version: '1.0', channel_gone: 'beta', target_older: true }));
    await page.evaluate(() => reload());
    await screenshot(page, 'unknown-going-back');
    // The button still takes the Part's fallback, now as what it is.
    await page.click('#updateBtn');
    await settle(page);
    assert.deepEqual((await P.calls('switch_to')).map((c) => c.args), [{ id: 'stable' }]);
  } finally { await P.close(); }
});

test('while an update runs, the version picker shows the version coming in and what the update does to it', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    const picker = () => page.evaluate(() => [...document.querySelectorAll('#verBtn b, #verBtn span')].map((e) => e.textContent));
    for (const [name, over, want] of [
      ['a first install', { installed_version: '', installed_channel: '' }, ['Vorna 1.3.16', 'installing…']],
      ['an update of the installed channel', { installed_version: '1.3.15' }, ['Vorna 1.3.16', 'updating…']],
      ['going back on the installed channel', { installed_version: '1.3.20' }, ['Vorna 1.3.16', 'going back…']],
      ['a switch', { channel: 'beta', target_version: '1.4.0-b2' }, ['Vorna 1.4.0 beta', 'switching…']],
      ['an add-on update: the installed version stays', {}, ['Vorna 1.3.16', '✓ installed']],
    ]) {
      await P.setStatus(status({ busy: true, ...over }));
      await page.evaluate(() => reload());
      assert.deepEqual(await picker(), want, name);
    }
  } finally { await P.close(); }
});

test('versions compare as the native side compares them', async () => {
  const P = await openPage({ status: status() });
  try {
    const cases = [['1.0', '2.0', -1], ['2.0', '1.9', 1], ['1.10', '1.9', 1], ['1.4.7', '1.4.7-hotfix', 0],
      ['1.4.7.1', '1.4.7', 1], ['v1..2-rc3', '1.2.3', 0], ['18446744073709551616', '0', 0], ['18446744073709551615', '1', 1],
      ['', '0', -1], ['', '', 0]];
    const got = await P.page.evaluate((cs) => cs.map(([a, b]) => Math.sign(versionCmp(a, b))), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  } finally { await P.close(); }
});

// ---- the online service ---------------------------------------------------------------------------------------

const LIVE_ONE = { now: 0, host: 'https://svc.test', users: { 7: { name: 'Seven', avatar: '', rating: 1500 } },
  searching: [], ingame: [], launcher: [{ steam: '7', state: 'menu' }] };
const LIVE_NONE = { now: 0, host: 'https://svc.test', users: {}, searching: [], ingame: [], launcher: [] };
const online = (page) => page.evaluate(() => ({
  note: document.querySelector('#onGroups .on-stale, #onGroups .on-empty')?.textContent ?? '',
  rows: document.querySelectorAll('#onGroups .on-p').length,
  total: document.getElementById('onTotal').textContent,
  bar: !document.getElementById('svcOff').classList.contains('hidden') ? document.getElementById('svcOff').textContent : '',
}));
const OFF = 'Not connected to the online service. Trying again…';

test('the event stream drops and the service is gone: every place that shows it says so at once', async () => {
  for (const [name, live] of [['someone online', LIVE_ONE], ['nobody online', LIVE_NONE]]) {
    const P = await openPage({ status: status(), answers: {
      'c_api live': { value: live }, c_stream_up: { value: true }, 'c_api msgs': { value: { msgs: [
        { id: 1, room: 'all', steam: '7', name: 'Seven', text: 'hello', ts: 1748779000 }] } },
      rooms_live: { value: { host: 'https://svc.test', rooms: [] } },
    } });
    const { page } = P;
    try {
      await page.click('header .tab[data-view="rooms"]');
      await settle(page);
      assert.equal(await text(page, '#roomsN'), '0', name);
      await page.click('header .tab[data-view="home"]');
      await page.clock.runFor(600);
      const before = await online(page);
      assert.equal(before.bar, '', name);
      assert.equal(before.note, live === LIVE_NONE ? 'Nobody is online right now' : '', name);

      // The service stops: its stream ends, and the check that follows fails at once.
      await P.answer('c_api live', { reject: 'connection refused' });
      await P.answer('mm_live', { reject: 'connection refused' });
      await P.answer('c_api online', { reject: 'connection refused' });
      await P.answer('rooms_live', { reject: 'connection refused' });
      await P.emit('c_stream', { up: false });
      await settle(page);
      await page.clock.runFor(600);
      const after = await online(page);
      // Never "nobody", never a count, the old lists marked as old; the chat above its messages.
      assert.deepEqual(after, { note: OFF, rows: before.rows, total: '', bar: OFF }, name);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#chMsgs .ch-m').length), 1, name);
      await page.click('header .tab[data-view="rooms"]');
      await settle(page);
      assert.deepEqual([await text(page, '#roomsList'), await text(page, '#roomsN')], [OFF, ''], name);
      await page.click('header .tab[data-view="home"]');
      if (live === LIVE_ONE) await screenshot(page, 'unknown-service-gone');

      // It comes back: the stream is up again, the notes go and the lists are read again.
      await P.answer('c_api live', { value: live });
      const reads = (await P.calls('c_api')).length;
      await P.emit('c_stream', { up: true, host: 'https://svc.test' });
      await settle(page);
      await page.clock.runFor(600);
      assert.equal((await online(page)).bar, '', name);
      assert.equal((await online(page)).total, live === LIVE_ONE ? '1' : '0', name);
      assert.ok((await P.calls('c_api')).slice(reads).some((c) => c.args.path === 'live'), name);
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  }
});

test('a dropped stream whose check hangs counts the service as lost after a few seconds, not after the polling delay', async () => {
  const P = await openPage({ status: status(), answers: { 'c_api live': { value: LIVE_ONE }, c_stream_up: { value: true } } });
  const { page } = P;
  try {
    await page.clock.runFor(600);
    await P.answer('c_api live', { hang: true });
    await P.emit('c_stream', { up: false });
    await page.clock.runFor(2000);
    assert.equal((await online(page)).bar, '');
    await page.clock.runFor(1500);
    assert.deepEqual(await online(page), { note: OFF, rows: 1, total: '', bar: OFF });
    // An empty chat list says the same, not "quiet here".
    assert.equal(await text(page, '#chMsgs .ch-empty'), OFF);
    // The service answers again, first to the chat's poll (the stream still down): the Online block's old lists are
    // not shown as now; it reads them again.
    await P.answer('c_api live', { value: LIVE_NONE });
    const reads = (await P.calls('c_api')).length;
    await page.evaluate(() => chLoad('all', 'new'));
    await settle(page);
    await page.clock.runFor(600);
    assert.ok((await P.calls('c_api')).slice(reads).some((c) => c.args.path === 'live'));
    assert.deepEqual(await online(page), { note: 'Nobody is online right now', rows: 0, total: '0', bar: '' });
  } finally { await P.close(); }
});

test('the lobby list and the chat before their first answer say that they are loading, not nobody and no count', async () => {
  const P = await openPage({ status: status(), answers: { rooms_live: { hang: true }, 'c_api msgs': { hang: true } } });
  const { page } = P;
  try {
    assert.equal(await text(page, '#chMsgs .ch-empty'), 'Loading…');
    await page.click('header .tab[data-view="rooms"]');
    await settle(page);
    assert.deepEqual([await text(page, '#roomsList'), await text(page, '#roomsN')], ['Loading…', '']);
  } finally { await P.close(); }
});

// ---- the notice and the game folder's path ------------------------------------------------------------------

const overlap = (a, b) => a && b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('the notice covers neither the version list\'s entries nor the chat\'s sign-in, nor the footer\'s controls', async () => {
  for (const busy of [false, true]) {
    const P = await openPage({ status: status({ busy }), answers: { c_status: { value: { configured: true, signed_in: false } } } });
    const { page } = P;
    try {
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        for (const long of [false, true]) {
          await page.evaluate(() => verOpen(true));
          await page.evaluate((l) => toast(l ? 'Done: 3 file(s) updated, downloaded 12.40 MB. '.repeat(6) : 'Everything is up to date', false), long);
          const r = await page.evaluate(() => {
            const box = (el) => { const b = el.getBoundingClientRect(); return { left: b.left, top: b.top, right: b.right, bottom: b.bottom }; };
            return {
              toast: box(document.getElementById('toast')),
              keep: [...document.querySelectorAll('#verList .ver-row, #chIn2, #play, #verBtn, #cancel:not(.hidden)')]
                .filter((el) => el.getClientRects().length).map((el) => [el.id || el.className, box(el)]),
              foot: box(document.querySelector('footer')),
            };
          });
          const where = `${w}x${h} busy ${busy} long ${long}`;
          assert.ok(r.keep.length >= 4, where);
          for (const [what, b] of r.keep) assert.ok(!overlap(r.toast, b), `${where}: the notice covers ${what}`);
          assert.ok(r.toast.top >= r.foot.top && r.toast.bottom <= r.foot.bottom, `${where}: the notice stays in the footer`);
          if (long) await screenshot(page, `unknown-notice-${w}x${h}${busy ? '-busy' : ''}`);
          await page.evaluate(() => verOpen(false));
        }
      }
    } finally { await P.close(); }
  }
});

test('the game folder\'s path breaks only between its folders, in Settings and in the footer', async () => {
  const dir = 'D:\\SteamLibrary\\steamapps\\common\\Dawn of War II - Retribution\\Vorna Mod Installations\\Current Release Candidate';
  const P = await openPage({ status: status({ game_dir: dir, last_error: 'Disk: no space left on device' }) });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="settings"]');
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      for (const sel of ['#gameDir', '#statusMeta']) {
        const r = await page.evaluate((s) => {
          const el = document.querySelector(s);
          const segs = [...el.querySelectorAll('.seg')];
          const lines = new Set(segs.map((x) => Math.round(x.getBoundingClientRect().top)));
          return { text: el.textContent, split: segs.filter((x) => x.getClientRects().length !== 1).map((x) => x.textContent), lines: lines.size };
        }, sel);
        assert.ok(r.text.endsWith(dir), `${sel} ${w}x${h}: ${r.text}`);
        assert.deepEqual(r.split, [], `${sel} ${w}x${h}: no folder name is broken`);
        assert.ok(sel === '#statusMeta' || r.lines > 1, `${sel} ${w}x${h}: the path wraps at all (${r.lines} lines)`);
      }
      await screenshot(page, `unknown-path-${w}x${h}`);
    }
    assert.equal(await page.getAttribute('#gameDir', 'title'), dir);
  } finally { await P.close(); }
});
