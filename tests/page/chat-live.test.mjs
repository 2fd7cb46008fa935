// The players' chat under a busy room, with the fixture bridge: a live message is drawn on its own, and the list
// drawn change by change stays what a whole drawing of the same messages gives (rows, order, classes, day
// headings, mention marks, the queue's rows) after random sequences of events; the stream's messages are drawn
// once per frame, and in a flood at most every CH_DRAW_MS; a list keeps its newest messages and gets older ones
// back through the older-history load; huge and hostile messages keep the page's layout; a "c_gap" reads the
// lists again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot, T0 } from './support/browser.mjs';
import { status } from './support/fixtures.mjs';

after(closeServer);

const NOW = Math.floor((T0 + 1000) / 1000);
const ME = { avatar: '', configured: true, local_found: true, local_name: 'Tester', name: 'Tester', signed_in: true, steam: '700' };

async function chatPage(answers = {}) {
  const P = await openPage({
    status: status(),
    answers: { c_status: { value: ME }, c_stream_up: { value: true }, 'c_api msgs': { value: { msgs: [] } },
      'c_api live': { value: { now: NOW, host: 'https://ladder.test', users: {}, searching: [], ingame: [], launcher: [] } }, ...answers },
  });
  await settle(P.page);
  return P;
}

// Runs in the page: the markup a whole drawing of the open list gives, drawn aside so that the drawn view and
// its bookkeeping stay as they are.
function installFullDrawing() {
  window.fullDrawing = () => {
    const real = document.getElementById('chMsgs');
    const view = CHV;
    const shown = CH.shown;
    real.id = 'chMsgsDrawn';
    const aside = document.createElement('div');
    aside.id = 'chMsgs';
    aside.style.display = 'none'; // markup only: no layout
    document.body.append(aside);
    try {
      chRender(false);
      return aside.innerHTML;
    } finally {
      aside.remove();
      real.id = 'chMsgs';
      CHV = view;
      CH.shown = shown;
    }
  };
}

test('the list drawn change by change equals a whole drawing after random sequences of events', async () => {
  const P = await chatPage();
  const { page } = P;
  try {
    await page.evaluate(installFullDrawing);
    const report = await page.evaluate(({ now, seeds }) => {
      const out = { checks: 0, mismatches: [], frames: 0, trims: 0, rows: 0 };
      for (const seed of seeds) {
        let x = seed;
        const rnd = () => ((x = (x * 1103515245 + 12345) % 2147483648) / 2147483648);
        const pick = (a) => a[Math.floor(rnd() * a.length)];
        CH.msgs = {};
        CH.out = [];
        CH.feed = false;
        CH.room = 'all';
        chShowRoom();
        const names = ['Ab', 'Ab Cd', 'Tester', '<b>x</b>', 'a&b', 'Zed', 'O\'Neil', 'Ab Cde', '\u202eevil', 'Jo'];
        let nextId = 1000;
        const box = document.getElementById('chMsgs');
        const ids = () => (CH.msgs[chKey(chOpenRoom())] || []).map((m) => Number(m.id));
        for (let step = 0; step < 1500; step++) {
          const r = rnd();
          if (r < 0.6) {
            // A new message, now and then with a new name, older id, a day before, or no valid time.
            const room = rnd() < 0.92 ? chOpenRoom() : pick(['all', 'ru', 'en']);
            const name = rnd() < 0.1 ? 'New' + step : pick(names);
            const mention = rnd() < 0.4 ? ' hi @' + pick(names.concat(['New' + (step - 3), 'Ab Cdx'])) + ', @' + pick(names) : '';
            const id = rnd() < 0.03 ? nextId - 1 - Math.floor(rnd() * 20) : nextId++;
            const ts = rnd() < 0.02 ? 'x' : now - Math.floor((1500 - step) * 120 * (rnd() < 0.05 ? 3 : 1));
            window.__fake.emit('c_ev', { e: 'msg', d: { id, room, steam: name === 'Tester' ? '700' : '1' + id, name,
              avatar: '', text: 'text ' + step + mention, ru: rnd() < 0.3 ? 'ру ' + step : undefined, ts } });
          } else if (r < 0.64) {
            // The same id again, changed.
            const have = ids();
            if (have.length) {
              const id = pick(have);
              window.__fake.emit('c_ev', { e: 'msg', d: { id, room: chOpenRoom(), steam: '9', name: pick(names), text: 'edited @' + pick(names), ts: now } });
            }
          } else if (r < 0.69) {
            const have = ids();
            if (have.length) window.__fake.emit('c_ev', { e: 'msg_del', d: { id: pick(have) } });
          } else if (r < 0.72) {
            const have = ids();
            if (have.length) window.__fake.emit('c_ev', { e: 'msg_tr', d: { id: pick(have), ru: 'перевод @' + pick(names), en: 'translated' } });
          } else if (r < 0.75) {
            CH.out.push({ cid: 'q' + step, room: chOpenRoom(), text: 'queued @' + pick(names), ts: now, state: pick(['sending', 'failed', 'sent']), tries: 0 });
            chDraw(rnd() < 0.5);
          } else if (r < 0.77 && CH.out.length) {
            CH.out.splice(Math.floor(rnd() * CH.out.length), 1);
            chDraw(false);
          } else if (r < 0.79) {
            // The player scrolls up or back to the end.
            box.scrollTop = rnd() < 0.5 ? 0 : box.scrollHeight;
          } else if (r < 0.792) {
            CH.room = pick(['all', 'ru', 'en']);
            chShowRoom();
          } else {
            // A frame.
            if (CH.frame) out.frames++;
            const before = ids().length;
            chDraw(false);
            if (ids().length < before) out.trims++;
          }
          if (step % 50 === 49) {
            chDraw(false);
            out.checks++;
            const drawn = box.innerHTML;
            const full = fullDrawing();
            if (drawn !== full && out.mismatches.length < 3) out.mismatches.push({ seed, step, drawn: drawn.slice(0, 3000), full: full.slice(0, 3000) });
          }
        }
        out.rows = Math.max(out.rows, box.querySelectorAll('.ch-m').length);
      }
      return out;
    }, { now: NOW, seeds: [1, 2] });
    assert.deepEqual(report.mismatches, []);
    assert.ok(report.checks >= 60 && report.frames > 100, JSON.stringify(report));
    assert.ok(report.trims > 0, 'the list was bounded: ' + JSON.stringify(report));
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a live message is drawn on its own at the next frame, once for a burst', async () => {
  const P = await chatPage();
  const { page } = P;
  try {
    await page.evaluate((now) => {
      const msgs = [];
      for (let i = 1; i <= 400; i++) msgs.push({ id: i, room: 'all', steam: '1' + i, name: 'P' + (i % 40), text: 'm' + i, ts: now - 1000 + i });
      chPut('all', msgs, false);
      chRender(true);
      window.__first = document.querySelector('#chMsgs .ch-m');
      window.__renders = 0;
      const full = chRender;
      chRender = function (...a) { window.__renders++; return full(...a); };
    }, NOW);
    // The newest messages are drawn (the rows near the view).
    const drawn = await page.evaluate(() => CH_WIN.size);
    for (let i = 401; i <= 450; i++) await P.emit('c_ev', { e: 'msg', d: { id: i, room: 'all', steam: '9', name: 'Burst', text: 'b' + i, ts: NOW } });
    assert.equal(await page.locator('#chMsgs .ch-m').count(), drawn, 'nothing is drawn before the frame');
    await page.clock.runFor(20);
    assert.equal(await page.locator('#chMsgs .ch-m').count(), drawn + 50);
    const r = await page.evaluate(() => ({ renders: window.__renders, same: document.querySelector('#chMsgs .ch-m') === window.__first,
      last: document.querySelector('#chMsgs .ch-m:last-child .ch-t').textContent }));
    assert.deepEqual(r, { renders: 0, same: true, last: 'b450' });
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('in a flood the chat draws at most every CH_DRAW_MS, and a message after a quiet spell at the next frame', async () => {
  const P = await chatPage();
  const { page } = P;
  try {
    await page.evaluate(() => {
      window.__draws = [];
      const draw = chDraw;
      chDraw = function (...a) { window.__draws.push(performance.now()); return draw(...a); };
    });
    const wait = await page.evaluate(() => CH_DRAW_MS);
    const drawnLast = () => page.evaluate(() => Number(document.querySelector('#chMsgs .ch-m:last-child').dataset.id));
    // A message every 10 ms for two seconds.
    for (let i = 1; i <= 200; i++) {
      await P.emit('c_ev', { e: 'msg', d: { id: i, room: 'all', steam: '9', name: 'Flood', text: 'f' + i, ts: NOW } });
      await page.clock.runFor(10);
    }
    await page.clock.runFor(wait);
    const draws = await page.evaluate(() => window.__draws);
    assert.ok(draws.length >= 2 && draws.length <= 2000 / wait + 2, JSON.stringify(draws));
    assert.ok(draws.every((t, i) => i === 0 || t - draws[i - 1] >= wait - 1), JSON.stringify(draws));
    assert.equal(await drawnLast(), 200, 'the last message is drawn after the flood');
    // Quiet for a while: the next message is drawn at the next frame.
    await page.clock.runFor(2 * wait);
    await P.emit('c_ev', { e: 'msg', d: { id: 201, room: 'all', steam: '9', name: 'Live', text: 'one', ts: NOW } });
    await page.clock.runFor(20);
    assert.equal(await drawnLast(), 201);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a long session keeps the newest messages and gets older ones back when the player scrolls up', async () => {
  const older = [];
  for (let i = 1; i <= 100; i++) older.push({ id: 1000 + i, room: 'all', steam: '5', name: 'Old', text: 'old ' + i, ts: NOW - 5000 });
  const P = await chatPage({ 'c_api msgs': [{ value: { msgs: [] } }, { value: { msgs: [] } }, { value: { msgs: [] } }, { value: { msgs: older } }] });
  const { page } = P;
  try {
    for (let round = 0; round < 30; round++) {
      await page.evaluate(({ round, now }) => {
        for (let i = 0; i < 100; i++) {
          const id = 2000 + round * 100 + i;
          window.__fake.emit('c_ev', { e: 'msg', d: { id, room: 'all', steam: '1' + (id % 3000), name: 'N' + (id % 3000), text: 'live ' + id, ts: now } });
        }
      }, { round, now: NOW });
      await page.clock.runFor(20);
    }
    // Drawn at most every CH_DRAW_MS: the last drawing comes after the flood.
    await page.clock.runFor(await page.evaluate(() => CH_DRAW_MS + 20));
    // The rows drawn are the list's newest, no more than the window holds.
    const drawnIds = () => page.evaluate(() => [...document.querySelectorAll('#chMsgs .ch-m')].map((r) => Number(r.dataset.id)));
    const kept = await page.evaluate(() => [CH.msgs.all.length, CH.msgs.all[CH.msgs.all.length - 1].id, CH.full.all, CH.msgs.all.map((m) => m.id)]);
    assert.ok(kept[0] <= 600 && kept[0] >= 500, 'kept ' + kept[0]);
    assert.equal(kept[1], 4999);
    assert.equal(kept[2], false);
    const max = await page.evaluate(() => CH_WIN.max);
    let rows = await drawnIds();
    assert.ok(rows.length > 0 && rows.length <= max, 'drawn ' + rows.length);
    assert.deepEqual(rows, kept[3].slice(-rows.length));
    // Scrolling up draws the list's older messages, and at its oldest one the older history is read.
    const first = kept[3][0];
    for (let turn = 0; turn < 40 && (await page.evaluate((f) => CH.msgs.all[0].id === f, first)); turn++) {
      const top = rows[0];
      await page.evaluate(() => { document.getElementById('chMsgs').scrollTop = 0; });
      await page.waitForFunction(([f, top]) => CH.msgs.all[0].id < f || Number(document.querySelector('#chMsgs .ch-m').dataset.id) < top, [first, top]);
      rows = await drawnIds();
      assert.ok(rows.length <= max, 'drawn ' + rows.length);
    }
    await page.waitForFunction((f) => CH.msgs.all[0].id < f && Number(document.querySelector('#chMsgs .ch-m').dataset.id) < f, first);
    const calls = (await P.calls('c_api')).map((c) => c.args.path).filter((p) => p.includes('before='));
    assert.deepEqual(calls, ['msgs?room=all&limit=100&before=' + first]);
    assert.equal(await page.evaluate(() => CH.msgs.all.length), kept[0] + 100);
    rows = await drawnIds();
    assert.ok(rows.length <= max, 'drawn ' + rows.length);
    const all = await page.evaluate(() => CH.msgs.all.map((m) => m.id));
    assert.deepEqual(rows, all.slice(all.indexOf(rows[0]), all.indexOf(rows[0]) + rows.length), 'a run of the list is drawn');
  } finally { await P.close(); }
});

test('a history of thousands: the rows near the view are drawn, older ones as the player scrolls up, and the end sticks', async () => {
  const P = await chatPage();
  const { page } = P;
  try {
    await page.evaluate(installFullDrawing);
    const max = await page.evaluate((now) => {
      const msgs = [];
      for (let i = 1; i <= 5000; i++) {
        msgs.push({ id: i, room: 'all', steam: String(i % 57), name: 'Player ' + (i % 57), avatar: '',
          text: (i % 7 === 0 ? '@Player ' + ((i + 1) % 57) + ' ' : '') + 'message ' + i, ts: now - (5000 - i) * 90 });
      }
      CH.msgs = { all: msgs };
      CH.shown = false;
      chRender(true);
      return CH_WIN.max;
    }, NOW);
    const state = () => page.evaluate(() => {
      const box = document.getElementById('chMsgs');
      const ids = [...box.querySelectorAll('.ch-m[data-id]')].map((r) => Number(r.dataset.id));
      const list = CH.msgs.all.map((m) => m.id);
      const at = list.indexOf(ids[0]);
      return { n: ids.length, first: ids[0], last: ids[ids.length - 1], run: ids.every((id, i) => id === list[at + i]),
        end: CHV.tail && box.scrollHeight - box.scrollTop - box.clientHeight <= 30, newest: list[list.length - 1],
        heads: box.querySelectorAll('.ch-day').length, marks: box.querySelectorAll('.ch-at').length };
    });
    let s = await state();
    assert.ok(s.n <= max && s.run && s.last === 5000 && s.end && s.marks > 0, JSON.stringify(s));
    // Another view and back: nothing is drawn again.
    await page.click('header .tab[data-view="addons"]');
    await page.click('header .tab[data-view="home"]');
    assert.deepEqual(await state(), s);

    // Reading back: each turn draws older rows above, and the row at the top stays where it was.
    const scrollUp = () => page.evaluate(() => {
      const box = document.getElementById('chMsgs');
      box.scrollTop = 0;
      const row = box.querySelector('.ch-m[data-id]');
      return { id: Number(row.dataset.id), y: row.getBoundingClientRect().top };
    });
    for (let turn = 0; turn < 12; turn++) {
      const before = await scrollUp();
      await page.waitForFunction((id) => Number(document.querySelector('#chMsgs .ch-m[data-id]').dataset.id) < id, before.id);
      const y = await page.evaluate((id) => document.querySelector(`#chMsgs .ch-m[data-id="${id}"]`).getBoundingClientRect().top, before.id);
      assert.ok(Math.abs(y - before.y) <= 1, `the row read stays in place: ${y} against ${before.y}`);
      s = await state();
      assert.ok(s.n <= max && s.run, JSON.stringify(s));
    }
    assert.ok(s.first < 5000 - 12 * 40 && s.last < 5000 && !s.end, JSON.stringify(s));
    assert.equal(await page.evaluate(() => document.getElementById('chMsgs').innerHTML === fullDrawing()), true, 'drawn as a whole drawing draws it');
    // A live message while the player reads back: kept, not drawn, and the view does not move.
    const top = await page.evaluate(() => document.getElementById('chMsgs').scrollTop);
    await P.emit('c_ev', { e: 'msg', d: { id: 5001, room: 'all', steam: '9', name: 'Live', text: 'live one @Player 3', ts: NOW } });
    await page.clock.runFor(20);
    assert.deepEqual(await page.evaluate(() => [CH.msgs.all.at(-1).id, CH.msgs.all.length, document.getElementById('chMsgs').scrollTop]),
      [5001, await page.evaluate(() => CH_LIM.max), top]);
    assert.deepEqual(await state(), { ...s, newest: 5001 });
    // Back down: the rows are drawn on to the newest, which sticks to the end again.
    for (let turn = 0; turn < 40 && !(await state()).end; turn++) {
      const last = (await state()).last;
      await page.evaluate(() => { const box = document.getElementById('chMsgs'); box.scrollTop = box.scrollHeight; });
      await page.waitForFunction((l) => {
        const rows = document.querySelectorAll('#chMsgs .ch-m[data-id]');
        const box = document.getElementById('chMsgs');
        return Number(rows[rows.length - 1].dataset.id) > l || (CHV.tail && box.scrollHeight - box.scrollTop - box.clientHeight <= 30);
      }, last);
      assert.ok((await state()).n <= max);
    }
    s = await state();
    assert.ok(s.last === 5001 && s.end && s.run && s.n <= max, JSON.stringify(s));
    assert.equal(await page.evaluate(() => document.getElementById('chMsgs').innerHTML === fullDrawing()), true, 'drawn as a whole drawing draws it');
    // At the end a live message is drawn there, and the view stays at the end.
    await P.emit('c_ev', { e: 'msg', d: { id: 5002, room: 'all', steam: '9', name: 'Live', text: 'live two', ts: NOW } });
    await page.clock.runFor(await page.evaluate(() => CH_DRAW_MS + 20));
    s = await state();
    assert.ok(s.last === 5002 && s.end && s.run && s.n <= max, JSON.stringify(s));
    // Writing while reading back brings the view to the end, with the queued message last.
    for (let turn = 0; turn < 10 && (await page.evaluate(() => CHV.tail)); turn++) {
      const before = await scrollUp();
      await page.waitForFunction((id) => Number(document.querySelector('#chMsgs .ch-m[data-id]').dataset.id) < id, before.id);
    }
    assert.equal(await page.evaluate(() => CHV.tail), false);
    await P.answer('c_api say', { hang: true });
    await page.evaluate(() => { document.getElementById('chText').value = 'my reply'; chSay(); });
    s = await state();
    assert.ok(s.end && s.last === 5002 && s.n <= max, JSON.stringify(s));
    assert.equal(await page.evaluate(() => document.querySelector('#chMsgs > :last-child.sending').textContent.includes('my reply')), true);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('huge and hostile messages keep the page responsive and its layout whole', async () => {
  const P = await chatPage();
  const { page } = P;
  try {
    const big = await page.evaluate((now) => {
      const names = [];
      for (let i = 0; i < 3000; i++) names.push('Name' + i);
      const msgs = names.map((n, i) => ({ id: i + 1, room: 'all', steam: String(i), name: n, text: 'hi', ts: now - 100 }));
      chPut('all', msgs, false);
      chRender(true);
      const hostile = [
        'x'.repeat(1 << 20),
        'w'.repeat(50000),
        names.slice(-300).map((n) => '@' + n).join(' ').repeat(40).slice(0, 120000),
        '\u202e@Name2999 reversed? ' + 'abc '.repeat(20),
        'Z' + '\u0301\u0316\u0324\u0337'.repeat(5000),
        '\n'.repeat(100000),
      ];
      const start = performance.now();
      hostile.forEach((text, i) => window.__fake.emit('c_ev', { e: 'msg', d: { id: 10000 + i, room: 'all', steam: '9', name: i === 3 ? '\u202eevil' : 'w'.repeat(50000), text, ts: now } }));
      chDraw(false);
      const box = document.getElementById('chMsgs');
      const rows = [...box.querySelectorAll('.ch-m')].slice(-hostile.length);
      return {
        ms: performance.now() - start,
        texts: rows.map((r) => r.querySelector('.ch-t').textContent.length),
        heights: rows.map((r) => Math.round(r.getBoundingClientRect().height)),
        wide: box.scrollWidth - box.clientWidth,
        headWide: rows.map((r) => r.querySelector('.ch-h').scrollWidth - r.querySelector('.ch-h').clientWidth),
        marks: rows[2].querySelectorAll('.ch-at').length,
        iso: getComputedStyle(rows[3].querySelector('.ch-at')).unicodeBidi,
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      };
    }, NOW);
    await screenshot(page, 'chat-hostile');
    assert.ok(big.texts.every((n) => n <= 2001), 'texts are drawn cut: ' + big.texts);
    assert.ok(big.heights.every((h) => h < 600), 'rows stay within their height: ' + big.heights);
    assert.equal(big.wide, 0, 'nothing makes the list wider');
    assert.equal(big.page, 0, 'nothing makes the page wider');
    assert.ok(big.headWide.every((w) => w === 0), 'long names are cut in their row: ' + big.headWide);
    assert.ok(big.marks > 100, 'mentions are marked: ' + big.marks);
    assert.equal(big.iso, 'isolate');
    const kept = await page.evaluate(() => CH.msgs.all.find((m) => m.id === 10000).text.length);
    assert.equal(kept, 65536, 'a huge text is kept only in part');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a c_gap reads every list again: missed messages arrive, count as unread and mention the player once', async () => {
  const missed = [];
  for (let i = 1; i <= 5; i++) missed.push({ id: 100 + i, room: 'all', steam: '3', name: 'Gone', text: i === 5 ? 'psst @Tester' : 'missed ' + i, ts: NOW });
  const P = await chatPage({ 'c_api msgs': [{ value: { msgs: [] } }, { value: { msgs: [] } }, { value: { msgs: [] } },
    { value: { msgs: missed } }, { value: { msgs: [{ id: 7, room: 'ru', steam: '4', name: 'Ru', text: 'привет', ts: NOW }] } }, { value: { msgs: [] } }] });
  const { page } = P;
  try {
    await page.evaluate(() => { window.__beeps = 0; chBeep = () => { window.__beeps++; }; });
    const lives = async () => (await P.calls('c_api')).filter((c) => c.args.path === 'live').length;
    const livesBefore = await lives();
    await P.emit('c_ev', { e: 'msg', d: { id: 100, room: 'all', steam: '3', name: 'Gone', text: 'before', ts: NOW } });
    await P.emit('c_ev', { e: 'msg', d: { id: 5, room: 'ru', steam: '4', name: 'Ru', text: 'раньше', ts: NOW } });
    await P.emit('c_gap', { dropped: 6 });
    await settle(page);
    await page.clock.runFor(20);
    const r = await page.evaluate(() => ({ all: CH.msgs.all.map((m) => m.id), ru: CH.msgs.ru.map((m) => m.id), unread: CH.unread.ru,
      tab: document.querySelector('.ch-tab[data-room="ru"]').dataset.n, beeps: window.__beeps, rows: document.querySelectorAll('#chMsgs .ch-m').length }));
    assert.deepEqual(r, { all: [100, 101, 102, 103, 104, 105], ru: [5, 7], unread: 2, tab: '2', beeps: 1, rows: 6 });
    assert.equal(await lives(), livesBefore + 1, 'the Online block takes a new snapshot');
  } finally { await P.close(); }
});

test('a presence flood keeps the Online block right and bounded; names open the player menu', async () => {
  const P = await chatPage();
  const { page } = P;
  try {
    await page.clock.runFor(500);
    const r = await page.evaluate(() => {
      // 6,000 players come and go; each presence moves a player between the groups, most go into games.
      for (let i = 0; i < 6000; i++) {
        const steam = String(76561198000000000n + BigInt(i));
        onEvent('user', { steam, name: 'U' + i, avatar: '', rating: i });
        onEvent('presence', { steam, group: i % 3 === 0 ? 'searching' : 'launcher', mode: '1v1', race: 'orks', since: 1, state: 'menu' });
        if (i % 4 !== 0) onEvent('presence', { steam, group: 'ingame' });
      }
      onEvent('presence', { steam: '76561198000000003', group: 'launcher', state: 'game' });
      onRender();
      return {
        searching: LIVE.searching.length, launcher: LIVE.launcher.length, users: Object.keys(LIVE.users).length,
        lastSearching: LIVE.searching[LIVE.searching.length - 1].steam, lastLauncher: LIVE.launcher[LIVE.launcher.length - 1].steam,
        named: [...document.querySelectorAll('#onGroups button.nm')].filter((b) => b.textContent === 'Player').length,
      };
    });
    // Every fourth player stays out of games: those of 0, 3, 6 ... search, the others are in the launcher;
    // player 3 (in a game) comes back to the launcher last.
    let searching = 0;
    let launcher = 0;
    for (let i = 0; i < 6000; i++) if (i % 4 === 0) (i % 3 === 0 ? searching++ : launcher++);
    assert.equal(r.searching, searching);
    assert.equal(r.launcher, launcher + 1);
    assert.equal(r.lastLauncher, '76561198000000003');
    assert.equal(r.lastSearching, '76561198000005988');
    assert.ok(r.users <= searching + launcher + 2000, 'players listed nowhere are not all kept: ' + r.users);
    assert.equal(r.named, 0, 'every listed player keeps the name a user event gave');

    await page.click('#onGroups .on-g.look button.nm >> nth=0');
    assert.deepEqual(await page.locator('#pop .nick-menu button').allTextContents(), ['Mention in the chat', 'Player stats', 'Steam profile']);
    await page.click('#onGroups .on-g.look button.nm >> nth=0');
    assert.equal(await page.isVisible('#pop'), false);
    await page.click('#onGroups .on-g.look .on-p .av >> nth=0', { button: 'right' });
    assert.equal(await page.isVisible('#pop .nick-menu'), true);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('history drawn as the box above grows: the player stays at the newest message', async () => {
  // A first start: the chat's history and the setup guide come in the same moment, and the guide takes the
  // height the messages had.
  const P = await openPage({
    status: status(),
    answers: { c_status: { value: ME }, c_stream_up: { value: true }, 'c_api msgs': { value: { msgs: [] } },
      'c_api live': { value: { now: NOW, host: 'https://ladder.test', users: {}, searching: [], ingame: [], launcher: [] } } },
  }, { viewport: { width: 900, height: 600 }, clock: false });
  const { page } = P;
  try {
    await settle(P.page);
    const seen = await page.evaluate(async (now) => {
      const msgs = [];
      for (let i = 1; i <= 120; i++) msgs.push({ id: i, room: 'all', steam: '5', name: 'Player', avatar: '', text: 'message ' + i, ts: now - (120 - i) * 60 });
      CH.msgs = { all: msgs };
      CH.shown = false;
      chRender(true);
      S.game_found = false;
      render();
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      for (let i = 0; i < 3; i++) await frame();
      const box = document.getElementById('chMsgs');
      const b = box.getBoundingClientRect();
      const last = box.querySelector('.ch-m[data-id="120"]').getBoundingClientRect();
      return { setup: document.getElementById('setup').getBoundingClientRect().height, box: b.height,
        newest: last.bottom <= b.bottom + 1 && last.top >= b.top - 1 };
    }, NOW);
    assert.ok(seen.setup > 100 && seen.box > 40 && seen.newest, JSON.stringify(seen));
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});
