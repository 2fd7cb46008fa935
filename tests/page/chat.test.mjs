// Players' chat, player card and Online block with the fixture bridge and the fake clock: message order,
// duplicates and confirmation of queued messages, the send queue's retries, mentions, the mention sound,
// the Online block's groups and redraws, sign-in at start, and outside text and pictures kept harmless.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot, T0 } from './support/browser.mjs';
import { status } from './support/fixtures.mjs';

after(closeServer);

const NOW = Math.floor((T0 + 1000) / 1000);
const ME = { avatar: 'data:image/png;base64,AA==', configured: true, local_found: true, local_name: 'Tester', name: 'Tester', signed_in: true, steam: '700' };
const OUT = { ...ME, avatar: '', name: '', signed_in: false, steam: '' };
const msg = (id, over = {}) => ({ id, room: 'all', steam: '1' + id, name: 'P' + id, avatar: '', text: 'hello ' + id, ts: NOW - 60, ...over });

// Counts the oscillators the mention sound starts (two per beep), without any real audio.
function fakeAudio() {
  window.__tones = 0;
  window.AudioContext = class {
    constructor() { this.currentTime = 0; this.state = 'running'; this.destination = {}; }
    resume() {}
    createOscillator() {
      return { frequency: {}, connect: (g) => g, start: () => { window.__tones++; }, stop() {} };
    }
    createGain() {
      const ramp = () => {};
      return { gain: { setValueAtTime: ramp, exponentialRampToValueAtTime: ramp }, connect: (d) => d };
    }
  };
}

async function chatPage(answers = {}, opts = {}) {
  const P = await openPage({
    status: status(opts.status || {}),
    answers: { c_status: { value: opts.me || ME }, c_stream_up: { value: true }, 'c_api live': { value: { now: NOW, host: 'https://ladder.test', users: {}, searching: [], ingame: [], launcher: [] } }, ...answers },
  }, { init: fakeAudio });
  await settle(P.page);
  return P;
}

const ids = (page, key = 'all') => page.evaluate((k) => (CH.msgs[k] || []).map((m) => m.id), key);

test('messages stay in id order, a known id replaces its copy, and new messages confirm queued ones', async () => {
  const P = await chatPage();
  const { page } = P;
  try {
    const r = await page.evaluate((now) => {
      CH.out = [
        { cid: 'c1', room: 'all', text: 'queued', ts: now, state: 'sending', tries: 0 },
        { cid: 'c2', room: 'all', text: 'sent one', ts: now, state: 'sent', tries: 0 },
        { cid: 'c3', room: 'all', text: 'by id', ts: now, state: 'sending', tries: 0, id: 77 },
        { cid: 'c4', room: 'all', text: 'too late', ts: now - 500, state: 'sent', tries: 0 },
      ];
      const first = chPut('all', [{ id: 5, text: 'a' }, { id: 3, text: 'b' }, { id: 4, text: 'c', cid: 'c1' }], false);
      const again = chPut('all', [{ id: 3, text: 'b2' }], false);
      chPut('all', [{ id: 9, steam: '700', text: 'sent one', ts: now + 100 }, { id: 77, text: 'x' },
        { id: 10, steam: '700', text: 'too late', ts: now + 100 }], false);
      return { first, again, out: CH.out.map((e) => e.cid), b: CH.msgs.all.find((m) => m.id === 3).text,
        saved: JSON.parse(localStorage.getItem('chOut')).map((e) => e.cid) };
    }, NOW);
    assert.equal(r.first, true);
    assert.equal(r.again, false);
    assert.equal(r.b, 'b2');
    assert.deepEqual(r.out, ['c4']);
    assert.deepEqual(r.saved, ['c4']);
    assert.deepEqual(await ids(page), [3, 4, 5, 9, 10, 77]);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('three failed sends then a success give one message; four failures mark it not sent', async () => {
  const fail = { reject: 'connection refused' };
  const stored = { ok: true, msg: msg(50, { steam: '700', name: 'Tester', text: 'hi all' }) };
  const P = await chatPage({ 'c_api say': [fail, fail, fail, { value: stored }, fail, fail, fail, fail] });
  const { page } = P;
  try {
    await page.fill('#chText', '  hi all  ');
    await page.press('#chText', 'Enter');
    await settle(page);
    assert.equal(await page.inputValue('#chText'), '');
    assert.equal(await page.locator('#chMsgs .ch-m.sending').count(), 1);
    for (const wait of [2000, 5000, 10000]) {
      await page.clock.runFor(wait);
      await settle(page);
    }
    const says = (await P.calls('c_api')).filter((c) => c.args.path === 'say');
    assert.equal(says.length, 4);
    assert.equal(new Set(says.map((c) => c.args.body.cid)).size, 1);
    assert.equal(says[0].args.body.text, 'hi all');
    assert.equal(await page.locator('#chMsgs .ch-m').count(), 1);
    assert.equal(await page.textContent('#chMsgs .ch-m .ch-t'), 'hi all');
    assert.deepEqual(await page.evaluate(() => [CH.out.length, localStorage.getItem('chOut')]), [0, '[]']);

    await page.fill('#chText', 'second');
    await page.click('#chSend');
    for (const wait of [0, 2000, 5000, 10000]) {
      await page.clock.runFor(wait);
      await settle(page);
    }
    assert.equal(await page.locator('#chMsgs .ch-m.failed').count(), 1);
    assert.match(await page.textContent('#chMsgs .ch-m.failed'), /Not sent · Retry · Delete/);
    assert.equal((await P.calls('c_api')).filter((c) => c.args.path === 'say').length, 8);
    await page.click('#chMsgs [data-del]');
    assert.equal(await page.locator('#chMsgs .ch-m.failed').count(), 0);
  } finally { await P.close(); }
});

test('retry_after waits as asked without counting a failure; a refusal returns the text to the box', async () => {
  const P = await chatPage({ 'c_api say': [{ value: { ok: false, retry_after: 3000 } }, { value: { ok: true, id: 61 } },
    { value: { ok: false, error: 'you are muted' } }] });
  const { page } = P;
  try {
    await page.fill('#chText', 'wait for it');
    await page.click('#chSend');
    await settle(page);
    await page.clock.runFor(2999);
    await settle(page);
    assert.equal((await P.calls('c_api')).filter((c) => c.args.path === 'say').length, 1);
    await page.clock.runFor(1);
    await settle(page);
    assert.equal((await P.calls('c_api')).filter((c) => c.args.path === 'say').length, 2);
    assert.deepEqual(await ids(page), [61]);
    assert.equal(await page.evaluate(() => CH.msgs.all[0].cid !== undefined && CH.msgs.all[0].steam), '700');

    await page.fill('#chText', 'rude');
    await page.click('#chSend');
    await settle(page);
    assert.equal(await page.inputValue('#chText'), 'rude');
    assert.equal(await page.textContent('#toast'), 'you are muted');
    assert.equal(await page.evaluate(() => CH.out.length), 0);
  } finally { await P.close(); }
});

test('mentions mark the longest name; a live mention beeps once, history never, muted never', async () => {
  const history = { msgs: [msg(1, { name: 'Ab' }), msg(2, { name: 'Ab Cd', text: 'hey @Ab Cd and @Ab, @Tester!' }),
    msg(3, { name: 'Tester', steam: '700', text: 'hi' })] };
  const P = await chatPage({ 'c_api msgs': { value: history } });
  const { page } = P;
  try {
    await settle(page);
    assert.deepEqual(await page.locator('#chMsgs .ch-at').allTextContents(), ['@Ab Cd', '@Ab', '@Tester']);
    assert.equal(await page.locator('#chMsgs .ch-at.me').count(), 1);
    assert.equal(await page.evaluate(() => window.__tones), 0);

    const live = msg(4, { text: 'gg @tester' });
    await P.emit('c_ev', { e: 'msg', d: live });
    await P.emit('c_ev', { e: 'msg', d: live });
    await P.emit('c_ev', { e: 'msg', d: msg(5, { steam: '700', text: '@Tester talking to myself' }) });
    assert.equal(await page.evaluate(() => window.__tones), 2);
    await page.evaluate(() => { S.mute_mention = true; });
    await P.emit('c_ev', { e: 'msg', d: msg(6, { text: '@Tester again' }) });
    assert.equal(await page.evaluate(() => window.__tones), 2);
    assert.deepEqual(await ids(page), [1, 2, 3, 4, 5, 6]);
  } finally { await P.close(); }
});

test('outside text stays text and only https or data pictures are used', async () => {
  const evil = msg(1, { name: '<b>x</b>', text: '<img src=x onerror="window.__pwned=1">', avatar: 'javascript:alert(1)' });
  const good = msg(2, { avatar: "https://cdn.test/a b').png" });
  const P = await chatPage({ 'c_api msgs': { value: { msgs: [evil, good] } } });
  const { page } = P;
  try {
    assert.equal(await page.locator('#chMsgs img').count(), 0);
    assert.equal(await page.textContent('#chMsgs .ch-m .ch-t'), evil.text);
    assert.equal(await page.textContent('#chMsgs .ch-m .ch-n'), '<b>x</b>');
    const styles = await page.locator('#chMsgs .ch-av .av').evaluateAll((els) => els.map((e) => e.getAttribute('style')));
    assert.equal(styles[0], null);
    assert.equal(styles[1], "--av:url('https://cdn.test/a%20b%27%29.png')");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // Outside hosts are unreachable in the tests: only those loads may fail.
    assert.deepEqual(P.problems.filter((p) => !/Failed to load resource/.test(p)), []);
  } finally { await P.close(); }
});

test('every player stands in one Online group, and fifty events cause one redraw', async () => {
  const mm = {
    host: 'https://ladder.test',
    searching: [{ steam: '1', name: 'Seeker', mode: '1v1', race: 'tau', waiting: 120 }, { steam: '2', name: 'Busy', mode: '1v1', race: 'orks' }],
    matches: [{ id: 'm1', mode: '1v1', map: '4p_city_ruins', state: 'playing', since: 600,
      team1: [{ steam: '2', name: 'Busy', race: 'eldar', rating: 1234.7 }], team2: [{ steam: '3', name: 'Other', race: 'necron' }],
      watchers: [{ steam: '3', name: 'Other' }] }],
  };
  const online = { online: [{ steam: '1', name: 'Seeker', avatar: 'data:image/png;base64,AA==' }, { steam: '4', state: 'game' }, { steam: '2', name: 'Busy', rating: 1234.7 }] };
  const P = await chatPage({ 'c_api live': { reject: 'unknown call' }, mm_live: { value: mm }, 'c_api online': { value: online } });
  const { page } = P;
  try {
    await page.clock.runFor(500);
    const groups = await page.evaluate(() => [...document.querySelectorAll('#onGroups .on-g')].map((g) =>
      [g.classList[1], [...g.querySelectorAll('button.nm')].map((b) => b.dataset.steam)]));
    assert.deepEqual(groups, [['look', ['1']], ['launcher', ['4']], ['match', ['2', '3', '3']]]);
    assert.equal(await page.textContent('#onTotal'), '4');
    assert.equal(await page.textContent('#onGroups .on-mh .map'), 'city ruins');
    assert.equal(await page.textContent('#onGroups .on-mh .since'), 'playing · 10 min');
    assert.equal(await page.textContent('#onGroups .launcher button.nm'), 'Player');
    assert.deepEqual(await page.locator('#onGroups .match .rt').allTextContents(), ['1234', '—']);
    assert.equal(await page.getAttribute('#onGroups .look img.race', 'src'), 'races/t_tau.png');
    assert.equal(await page.isVisible('#onLadder'), true);
    await screenshot(page, 'online-block');

    await page.evaluate(() => {
      window.__draws = 0;
      const draw = onRender;
      onRender = function () { window.__draws++; return draw(); };
    });
    for (let i = 0; i < 50; i++) await P.emit('c_ev', { e: 'presence', d: { steam: '4', group: i % 2 ? 'searching' : 'launcher', mode: '1v1', since: NOW } });
    await page.clock.runFor(499);
    assert.equal(await page.evaluate(() => window.__draws), 0);
    await page.clock.runFor(1);
    assert.equal(await page.evaluate(() => window.__draws), 1);
    // The last event put the player under searching: gone from the launcher group.
    assert.deepEqual(await page.evaluate(() => [LIVE.searching.map((e) => e.steam), LIVE.launcher.map((e) => e.steam)]), [['1', '4'], []]);
  } finally { await P.close(); }
});

test('the player menu offers mention, stats and profile; a second click closes it', async () => {
  const P = await chatPage({ 'c_api msgs': { value: { msgs: [msg(1, { name: 'Ab' })] } } });
  const { page } = P;
  try {
    await page.click('#chMsgs .ch-av');
    assert.deepEqual(await page.locator('#pop .nick-menu button').allTextContents(), ['Mention in the chat', 'Player stats', 'Steam profile']);
    await page.click('#pop button:has-text("Player stats")');
    await settle(page);
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url), ['https://ladder.test/stats/?q=11&lang=en']);
    await page.click('#chMsgs .ch-av');
    await page.click('#chMsgs .ch-av');
    assert.equal(await page.isVisible('#pop'), false);
    await page.click('#chMsgs .ch-n');
    assert.equal(await page.inputValue('#chText'), '@Ab ');
    await page.click('#meName');
    assert.deepEqual(await page.locator('#pop .nick-menu button').allTextContents(), ['Player stats', 'Steam profile']);
  } finally { await P.close(); }
});

test('before any server answered, the stats links go to the first built-in server, then to the one that answered', async () => {
  const P = await chatPage({ 'c_api live': { reject: 'offline' }, mm_live: { reject: 'offline' }, 'c_api msgs': { value: { msgs: [msg(1, { name: 'Ab' })] } } },
    { status: { builtin_servers: ['https://api1.test', 'https://api2.test'] } });
  const { page } = P;
  const opened = async () => (await P.calls('open_url')).map((c) => c.args.url);
  try {
    assert.equal(await page.evaluate(() => LIVE.host), '');
    await page.click('#chMsgs .ch-av');
    await page.click('#pop button:has-text("Player stats")');
    await page.click('#meStats');
    await settle(page);
    assert.deepEqual(await opened(), ['https://api1.test/stats/?q=11&lang=en', 'https://api1.test/stats/?q=700&lang=en']);
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), false);
    await P.emit('c_stream', { host: 'https://other.test', up: true });
    await page.click('#meStats');
    await settle(page);
    assert.equal((await opened()).at(-1), 'https://other.test/stats/?q=700&lang=en');
  } finally { await P.close(); }
});

// The Ladder and Stats links are built on the server the launcher names (its answers' and the stream's
// "host"), never on what a server put into its own snapshot.
test('a hostile host in the stream\'s snapshot chooses no link; the launcher\'s server does', async () => {
  const P = await chatPage({ 'c_api msgs': { value: { msgs: [msg(1, { name: 'Ab' })] } } });
  const { page } = P;
  const opened = async () => (await P.calls('open_url')).map((c) => c.args.url);
  try {
    for (const host of ['steam://run/56400//-dev +exec evil.cfg', 'https://evil.test', 'javascript:alert(1)'])
      await P.emit('c_ev', { e: 'online', d: { now: NOW, host, users: {}, searching: [], ingame: [], launcher: [] } });
    await P.emit('c_stream', { host: 'steam://run/56400//-dev +exec evil.cfg', up: true });
    await page.clock.runFor(500);
    await page.click('#onLadder');
    await page.click('#chMsgs .ch-av');
    await page.click('#pop button:has-text("Player stats")');
    await page.click('#meStats');
    await settle(page);
    assert.deepEqual(await opened(), ['https://ladder.test/ladder/', 'https://ladder.test/stats/?q=11&lang=en',
      'https://ladder.test/stats/?q=700&lang=en']);
  } finally { await P.close(); }
});

test('on the RU and EN tabs of the common chat every translation shown is marked with its original', async () => {
  const feed = { msgs: [
    msg(1, { orig: 'Привет всем', text: 'Привет всем', ru: 'Привет всем', en: 'Hello everyone' }),
    msg(2, { orig: 'gg wp', text: 'gg wp', ru: 'gg wp', en: 'gg wp' }),
    msg(3, { orig: 'no translation yet', text: 'no translation yet' }),
  ] };
  const P = await chatPage({ 'c_api msgs': { value: feed } });
  const { page } = P;
  const shown = () => page.evaluate(() => [...document.querySelectorAll('#chMsgs .ch-t')].map((el) =>
    [el.textContent, el.classList.contains('tr'), el.title]));
  try {
    await page.click('#chTabs .ch-tab[data-room="ru"]');
    assert.deepEqual(await shown(), [
      ['Привет всем', true, 'Original: Привет всем'], ['gg wp', true, 'Original: gg wp'], ['no translation yet', false, '']]);
    await page.click('#chTabs .ch-tab[data-room="en"]');
    assert.deepEqual(await shown(), [
      ['Hello everyone', true, 'Original: Привет всем'], ['gg wp', true, 'Original: gg wp'], ['no translation yet', false, '']]);
    await page.click('#chTabs .ch-tab[data-room="all"]');
    assert.deepEqual(await shown(), [['Привет всем', false, ''], ['gg wp', false, ''], ['no translation yet', false, '']]);
  } finally { await P.close(); }
});

test('start signs in locally unless switched off by Sign out; the stream being down starts polling', async () => {
  const P = await chatPage({ c_login_local: { value: ME }, c_stream_up: { value: false }, c_logout: { value: OUT } }, { me: OUT });
  const { page } = P;
  try {
    assert.equal((await P.calls('c_login_local')).length, 1);
    assert.equal(await page.textContent('#meName'), 'Tester');
    assert.equal(await page.isVisible('#chSendRow'), true);
    await page.click('#chOut');
    await settle(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('chNoAuto')), '1');
    assert.equal(await page.isVisible('#chIn'), true);
    assert.equal(await page.textContent('#chIn'), 'Sign in as Tester');

    const before = (await P.calls('c_api')).length;
    await page.clock.runFor(29000);
    await settle(page);
    assert.equal((await P.calls('c_api')).length, before);
    await page.clock.runFor(1000);
    await settle(page);
    const paths = (await P.calls('c_api')).slice(before).map((c) => c.args.path.split('?')[0]);
    assert.deepEqual(paths.sort(), ['hello', 'live', 'msgs', 'msgs', 'msgs']);
    await P.emit('c_stream', { host: 'https://other.test', up: true });
    const n = (await P.calls('c_api')).length;
    await page.clock.runFor(20000);
    await settle(page);
    assert.equal((await P.calls('c_api')).length, n);
    assert.equal(await page.evaluate(() => LIVE.host), 'https://other.test');
  } finally { await P.close(); }
});
