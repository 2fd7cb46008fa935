// Lobbies view: room cards (slots, free rows, observers, flags, pictures), the Join rule and its flow, the
// 15-second refresh only while the view is shown, failures, and hostile answers.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { openPage, closeServer, settle, until, screenshot } from './support/browser.mjs';
import { status, compStatus, PNG } from './support/fixtures.mjs';

after(closeServer);

const HOST = 'https://lobby.test';
const H = '<img src=x id=pwn onerror="window.__pwned=1"><b id=bold>x</b>';
const live = (rooms, host = HOST) => ({ value: { rooms, host } });
const openRooms = async (page) => { await page.click('header .tab[data-view="rooms"]'); await settle(page); };
const openHome = async (page) => { await page.click('header .tab[data-view="home"]'); await settle(page); };

// What a card shows, read back from the markup.
const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#roomsList .room')].map((c) => ({
  head: c.querySelector('.rh').textContent,
  map: c.querySelector('.rmap').textContent,
  teams: [...c.querySelectorAll('.team')].map((tm) => [...tm.querySelectorAll('.rp')].map((r) =>
    // The question mark of a player without race is the icon's own text.
    r.classList.contains('free') ? 'free' : (r.classList.contains('host') ? '*' : '') + r.textContent)),
  obs: c.querySelector('.robs') ? c.querySelector('.robs').textContent : null,
  join: !!c.querySelector('.rjoin'),
  foot: c.querySelector('.rfoot') ? c.querySelector('.rfoot').textContent : null,
})));

const p = (name, extra = {}) => ({ name, race: 'orks', ...extra });
// The pictures of the lobby list come from the service's host, which the tests do not reach.
const problems = (P) => P.problems.filter((x) => !/Failed to load resource/.test(x));

test('a card counts slots from the cap or the map, fills free rows, lists observers and flags', async () => {
  const rooms = [
    // 6p_fort, no cap, two players in team 0: three per team, the map line reads fort · 2/6.
    { id: 1, name: 'Fort night', mode: '3v3', game: 'vorna', map: '6p_fort', players: [p('Ann', { host: true, country: 'de', rating: 1234.7 }), p('Bob', { team: 0, country: 'deu' })] },
    // A cap wins over the map; a player with team 2 and one marked observer are observers: a count of 4
    // with two of them named shows +2; a player without team plays in team 0, without race as a question mark.
    { id: 2, name: '', mode: '1v1', game: 'vanilla', map: '2p_meeting', cap: 2, observers: 4,
      players: [p('Cy', { team: 1 }), p('Obi', { team: 2, country: 'fr' }), p('Val', { observer: true, team: 0 }), { name: 'Rex' }] },
    // No slots known: no free rows and no count; observers only as a number.
    { id: 3, name: 'Odd', game: 'other', map: 'custom_map', map_title: 'Custom Map', observers: 3, players: [] },
  ];
  const P = await openPage({ status: status(), answers: { rooms_live: live(rooms) } });
  const { page } = P;
  try {
    // A system that draws flags (see the flag test below for one that does not).
    await page.evaluate(() => { FLAG_EMOJI = true; });
    await openRooms(page);
    assert.equal(await page.textContent('#roomsN'), '3');
    // The rating as the service gives it, fraction and all.
    assert.deepEqual(await cards(page), [
      { head: '3v3VornaFort night', map: 'fort · 2/6', teams: [['*🇩🇪Ann1234.7', 'Bob', 'free'], ['free', 'free', 'free']], obs: null, join: false, foot: null },
      { head: '1v1vanilla—', map: 'meeting · 2/2', teams: [['?Rex'], ['Cy']], obs: '🇫🇷Obi·Val+2', join: false, foot: null },
      { head: 'other modOdd', map: 'Custom Map', teams: [[], []], obs: '3', join: false, foot: null },
    ]);
    // The rule of the flags on its own: exactly two ASCII letters, either case.
    const flags = await page.evaluate(() => ['de', 'DE', 'dE', 'd', 'deu', '', null, 'd1', 'дe', 'ru'].map(roomFlag));
    assert.deepEqual(flags, ['🇩🇪', '🇩🇪', '🇩🇪', '', '', '', '', '', '', '🇷🇺']);
    // Every player name in the teams and among the observers gets the player menu, never a mention entry.
    const bound = await page.evaluate(async () => {
      const got = [];
      window.nickBind = (el, steam, name, mention, noTag) => got.push([el.textContent, steam, name, mention, noTag]);
      await roomsLoad();
      return got;
    });
    assert.deepEqual(bound, [
      ['Ann', '', 'Ann', false, true], ['Bob', '', 'Bob', false, true], ['Rex', '', 'Rex', false, true],
      ['Cy', '', 'Cy', false, true], ['Obi', '', 'Obi', false, true], ['Val', '', 'Val', false, true],
    ]);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('Join shows only for an open, not full lobby of the mod with an id, while the room-join add-on is on', async () => {
  const open = { id: 7, name: 'Open', game: 'vorna', map: '4p_city_ruins', free: 2, players: [] };
  const rooms = [
    open,
    { ...open, id: 8, password: true },
    { ...open, id: 9, free: 0 },
    { ...open, id: 10, free: -1 },
    { ...open, id: 11, game: 'vanilla' },
    { ...open, id: 12, game: undefined },
    { ...open, id: undefined },
    { ...open, id: 13, free: undefined },
  ];
  const want = [true, false, false, false, false, false, false, true];
  const none = want.map(() => false);
  const on = (comps, dll = false) => status({ fazzelik_dll: dll, components: comps });
  const cases = [
    [status(), none],
    [on([], true), want],
    [on([compStatus('fazzelik', 'Join', '1.0', '1.0', true)]), want],
    [on([compStatus('fazzelik_r12', 'Join', '1.0', '1.0', true)]), want],
    [on([compStatus('fazzelik_off', 'Join', '1.0', '1.0', true)]), want],
    [on([compStatus('fazzelik', 'Join', '1.0', '1.0', false)]), none],
    [on([compStatus('fazzelik_rx', 'Join', '1.0', '1.0', true)]), none],
    [on([compStatus('fazzelik2', 'Join', '1.0', '1.0', true)]), none],
  ];
  const P = await openPage({ status: status(), answers: { rooms_live: live(rooms) } });
  const { page } = P;
  try {
    await openRooms(page);
    for (const [st, expect] of cases) {
      await page.evaluate(async (s) => { S = s; await roomsLoad(); }, st);
      assert.deepEqual((await cards(page)).map((c) => c.join), expect, JSON.stringify(st.components) + st.fazzelik_dll);
    }
    // A protected lobby says so in its foot line and with a lock tag.
    assert.equal((await cards(page))[1].foot, 'Password protected');
    assert.equal(await page.getAttribute('#roomsList .room:nth-child(2) .tag.lock', 'title'), 'Password protected');
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('Join asks the game to join; a game that is not running is started, the button comes back after 2 s', async () => {
  const rooms = [{ id: 4242, name: 'Evening <3', game: 'vorna', map: '2p_x', players: [] }];
  const P = await openPage({ status: status({ fazzelik_dll: true }), answers: { rooms_live: live(rooms) } });
  const { page } = P;
  const toast = () => page.evaluate(() => { const t = document.getElementById('toast'); return t.classList.contains('hidden') ? null : [t.textContent, t.classList.contains('err')]; });
  const hideToast = () => page.evaluate(() => document.getElementById('toast').classList.add('hidden'));
  try {
    await openRooms(page);
    const cases = [
      [{ value: { front: false, running: false } }, ['Starting the game — it joins Evening <3 once it reaches the menu.', false], 1],
      [{ value: { front: false, running: true } }, ['Join request sent: switch to the game window.', false], 0],
      [{ value: { front: true, running: true } }, null, 0],
      [{ reject: 'no Vorna_DLLs folder' }, ['no Vorna_DLLs folder', true], 0],
    ];
    for (const [answer, wantToast, plays] of cases) {
      await hideToast();
      await P.answer('room_join', answer);
      const before = (await P.calls('play')).length;
      await page.click('.rjoin');
      await settle(page);
      assert.equal(await page.evaluate(() => document.querySelector('.rjoin').disabled), true);
      const joins = await P.calls('room_join');
      assert.deepEqual(joins[joins.length - 1].args, { id: 4242, name: 'Evening <3' });
      if (plays) assert.ok(wantToast[0].startsWith('Starting'));
      assert.equal((await P.calls('play')).length - before, plays, JSON.stringify(answer));
      if (!plays) assert.deepEqual(await toast(), wantToast);
      await page.clock.runFor(1999);
      assert.equal(await page.evaluate(() => document.querySelector('.rjoin').disabled), true);
      await page.clock.runFor(1);
      assert.equal(await page.evaluate(() => document.querySelector('.rjoin').disabled), false);
    }
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('the list is read now and every 15 s while the view is shown, never while it is hidden', async () => {
  const P = await openPage({ status: status(), answers: { rooms_live: live([]) } });
  const { page } = P;
  const n = async () => (await P.calls('rooms_live')).length;
  try {
    await page.clock.runFor(60000);
    assert.equal(await n(), 0, 'nothing while the view is hidden');
    await openRooms(page);
    assert.equal(await n(), 1);
    assert.equal(await page.textContent('#roomsList'), 'Nobody is setting up a game right now.');
    await page.clock.runFor(15000);
    assert.equal(await n(), 2);
    // A hidden window skips the refresh without stopping the timer.
    await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
    await page.clock.runFor(30000);
    assert.equal(await n(), 2);
    await page.evaluate(() => { delete document.hidden; });
    await page.clock.runFor(15000);
    assert.equal(await n(), 3);
    // Another tab stops it; a second click on the Lobbies tab does not start a second timer.
    await openHome(page);
    await page.clock.runFor(60000);
    assert.equal(await n(), 3);
    await openRooms(page);
    await openRooms(page);
    assert.equal(await n(), 5);
    await page.clock.runFor(15000);
    assert.equal(await n(), 6);
    // A failed read shows the note; the next one draws the list again.
    await P.answer('rooms_live', [{ reject: 'the ladder server is not configured in this build' }]);
    await page.clock.runFor(15000);
    await settle(page);
    assert.equal(await page.textContent('#roomsList'), 'Not connected to the online service. Trying again…');
    // No count while the list is not known ("0" would say that nobody sets up a game).
    assert.equal(await page.textContent('#roomsN'), '');
    await P.answer('rooms_live', live([{ id: 1, name: 'Back', map: '2p_a', players: [] }]));
    await page.clock.runFor(15000);
    await settle(page);
    assert.equal((await cards(page)).length, 1);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('pictures: hero with a fallback to the race once, race below the assets address, the question mark without race', async () => {
  const rooms = [{ id: 1, name: 'Pics', game: 'vorna', map: '2p_a', minimap: 'minimaps/2p_a.jpg', players: [
    p('Hero', { race: 'space_marines', hero: 'captain' }), p('Plain', { race: 'eldar', team: 1 }), { name: 'None', team: 1 }] }];
  // The host exactly as the service names it, the assets address right after it.
  const P = await openPage({ status: status(), answers: { rooms_live: live(rooms, HOST + '/base') } });
  const { page } = P;
  const asked = [];
  await page.route(HOST + '/**', (route) => {
    const url = route.request().url();
    asked.push(url.slice(HOST.length));
    return url.includes('/heroes/') ? route.fulfill({ status: 404, body: '' }) : route.fulfill({ contentType: 'image/png', body: PNG });
  });
  try {
    await openRooms(page);
    // The hero picture is missing: its race picture takes its place, once.
    await until(page, () => !document.querySelector('#roomsList img[data-fb]') &&
      [...document.querySelectorAll('#roomsList img.race')].every((i) => i.complete && i.naturalWidth === 1));
    const srcs = await page.evaluate(() => [...document.querySelectorAll('#roomsList .rp img.race')].map((i) => i.getAttribute('src')));
    assert.deepEqual(srcs, [HOST + '/base/vorna/assets/races/space_marines.png', HOST + '/base/vorna/assets/races/eldar.png']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#roomsList .race-rnd').length), 1);
    assert.equal(await page.evaluate(() => document.querySelector('.mmap').style.backgroundImage),
      `url("${HOST}/base/vorna/assets/minimaps/2p_a.jpg")`);
    assert.deepEqual(asked.filter((u) => !u.includes('minimaps')).sort(), [
      '/base/vorna/assets/heroes/space_marines_captain.png', '/base/vorna/assets/races/eldar.png', '/base/vorna/assets/races/space_marines.png']);
  } finally { await P.close(); }
});

test('before any server named itself, the pictures and the minimap come from the second built-in server', async () => {
  const rooms = [{ id: 1, name: 'Early', game: 'vorna', map: '2p_a', minimap: 'minimaps/2p_a.jpg', players: [p('Ann')] }];
  const P = await openPage({ status: status({ builtin_servers: ['https://api1.test', 'https://api2.test'] }),
    answers: { rooms_live: [{ value: { rooms } }, { value: { rooms, host: HOST } }, { value: { rooms } }, { value: { rooms } },
      { value: { rooms, host: HOST + '/x//' } }] } });
  const { page } = P;
  const pics = () => page.evaluate(() => [document.querySelector('#roomsList .rp img.race').getAttribute('src'),
    document.querySelector('#roomsList .mmap').style.backgroundImage]);
  try {
    await openRooms(page);
    assert.deepEqual(await pics(), ['https://api2.test/vorna/assets/races/orks.png', 'url("https://api2.test/vorna/assets/minimaps/2p_a.jpg")']);
    // Once a server answered, its address; it stays when a later answer names none.
    await page.evaluate(() => roomsLoad());
    assert.deepEqual(await pics(), [HOST + '/vorna/assets/races/orks.png', `url("${HOST}/vorna/assets/minimaps/2p_a.jpg")`]);
    await page.evaluate(() => roomsLoad());
    assert.deepEqual(await pics(), [HOST + '/vorna/assets/races/orks.png', `url("${HOST}/vorna/assets/minimaps/2p_a.jpg")`]);
    // With one built-in server and no answer naming a host, the embedded race pictures and no minimap.
    await page.evaluate(() => { RM.host = ''; S.builtin_servers = ['https://api1.test']; return roomsLoad(); });
    assert.deepEqual(await pics(), ['races/orks.png', '']);
    // The host exactly as the service names it, trailing slashes and all, the assets address right after it.
    await page.evaluate(() => roomsLoad());
    assert.deepEqual(await pics(), [HOST + '/x///vorna/assets/races/orks.png', `url("${HOST}/x///vorna/assets/minimaps/2p_a.jpg")`]);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

// The system's own answer to "can a flag be drawn": a colour font that holds the regional indicator letters.
function systemDrawsFlags() {
  try {
    return execFileSync('fc-list', [':charset=1f1e9 1f1ea:color=True', 'family'], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return null;
  }
}

test('a flag where the system draws one, the country\'s two capital letters otherwise, never empty boxes', async () => {
  const rooms = [{ id: 1, name: 'Flags', game: 'vorna', map: '2p_a', observers: 1,
    players: [p('Ann', { country: 'de' }), p('Bob', { country: 'ru', team: 1 }), p('Obi', { country: 'Fr', observer: true })] }];
  const P = await openPage({ status: status(), answers: { rooms_live: live(rooms) } });
  const { page } = P;
  const flags = () => page.evaluate(() => [...document.querySelectorAll('#roomsList .flag')].map((f) => [f.className, f.textContent, f.title]));
  const indicators = () => page.evaluate(() => /[\u{1F1E6}-\u{1F1FF}]/u.test(document.getElementById('roomsList').textContent));
  try {
    // What this machine's fonts allow, found by the page itself.
    const system = systemDrawsFlags();
    await openRooms(page);
    if (system !== null) assert.equal(await page.evaluate(() => flagsDrawn()), system, 'the page finds what fontconfig lists');
    if (system === false) {
      assert.equal(await indicators(), false);
      await screenshot(page, 'lobbies-flag-letters');
    }
    // Both ways, whatever the machine has.
    await page.evaluate(() => { FLAG_EMOJI = false; return roomsLoad(); });
    assert.deepEqual(await flags(), [['flag cc', 'DE', ''], ['flag cc', 'RU', ''], ['flag cc', 'FR', '']]);
    assert.equal(await indicators(), false);
    await page.evaluate(() => { FLAG_EMOJI = true; return roomsLoad(); });
    assert.deepEqual(await flags(), [['flag', '🇩🇪', 'DE'], ['flag', '🇷🇺', 'RU'], ['flag', '🇫🇷', 'FR']]);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('hostile lobby answers stay text, and a minimap path never breaks out of its url()', async () => {
  const evil = "x.png'),url('https://evil.test/t.png');background-color:red;--x:('";
  const rooms = [
    { id: H, name: H, mode: H, game: 'vorna', map: H, map_title: H, minimap: evil, cap: H, free: H, observers: H,
      players: [{ name: H, steam: H, country: H, race: H, hero: H, rating: H, team: 0 }, { name: H, observer: true }] },
    { id: '1"><b id=bold2>', name: 'x', map: '2p_x', minimap: 'a b"c\\d<e>f&g\n.png', players: [] },
    'not an object', null,
  ];
  const P = await openPage({ status: status({ fazzelik_dll: true }), answers: { rooms_live: live(rooms) } });
  const { page } = P;
  try {
    await openRooms(page);
    await page.clock.runFor(100);
    assert.equal(await page.textContent('#roomsN'), '2');
    assert.deepEqual(await page.evaluate(() => [!!window.__pwned, !!document.getElementById('bold'), !!document.getElementById('bold2'), !!document.getElementById('pwn')]),
      [false, false, false, false]);
    const mm = await page.evaluate(() => [...document.querySelectorAll('.mmap')].map((el) => [el.style.length, el.style.backgroundImage, getComputedStyle(el).backgroundColor]));
    const enc = "x.png%27%29,url%28%27https://evil.test/t.png%27%29;background-color:red;--x:%28%27";
    assert.deepEqual(mm, [
      [1, `url("${HOST}/vorna/assets/${enc}")`, 'rgb(28, 24, 19)'],
      [1, `url("${HOST}/vorna/assets/a%20b%22c%5Cd%3Ce%3Ef%26g%0A.png")`, 'rgb(28, 24, 19)'],
    ]);
    // The hostile race stays one file name inside the assets folder.
    const src = await page.evaluate(() => document.querySelector('.rp img.race').getAttribute('src'));
    assert.match(src, /^https:\/\/lobby\.test\/vorna\/assets\/(heroes|races)\/%3Cimg%20src%3Dx[^<>"'/]*\.png$/);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});
