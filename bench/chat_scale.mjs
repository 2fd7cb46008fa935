// chat-scale: what a busy room costs the players' chat in Chromium (the page with the fixture bridge and real
// frames), measured as the time of the renderer's main thread (its CPU time, read from /proc, so that other load
// on the machine does not count):
//
// - one live message with 2,000 and with 5,000 messages loaded into the open list: the message's event, its
//   drawing and the frame that shows it, per message over a run of live messages (the first one, which also
//   bounds the list, is shown apart). The goal is one frame (16 ms) and the same cost at both sizes (5,000 against
//   2,000 within 1.3x), taken within each round, both sizes back to back;
// - a flood of 100 messages a second for 10 seconds onto 5,000 loaded messages, each message an event of its own
//   sent from outside the page as the shell's would be: how long after the last one the page has drawn it and is
//   idle (goal: within a second), its main thread's share during the flood, and the longest time between two frames.
//
// - a switch back to the home view (click to the second frame after it, main-thread time) with 5,000 messages
//   loaded into the open list: the goal is 100 ms (a switch that costs the same at any history; the same switch
//   with 60 messages loaded is shown beside it).
//
// The drawing without the list's bound (every message kept and drawn) is shown for comparison.
import { readFileSync } from 'node:fs';
import { openPage, closeServer, settle, theBrowser } from '../tests/page/support/browser.mjs';
import { status } from '../tests/page/support/fixtures.mjs';
import { pairedRounds, runRounds, show, summary, median } from './rounds.mjs';

const LIVE = 40; // live messages per round, after the first
const FLOOD_RATE = 100;
const FLOOD_SECONDS = 10;
const NOW = Math.floor(Date.now() / 1000);

// CPU time (ns) of a thread, from /proc/<tid>/schedstat.
const cpuNs = (tid) => Number(readFileSync(`/proc/${tid}/schedstat`, 'utf8').split(' ')[0]);

// The renderer process that runs `page` (its main thread has the process's id): of this browser's renderers, the
// one whose main thread works while the page spins for a moment.
async function rendererOf(page) {
  const cdp = await (await theBrowser()).newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  await cdp.detach();
  // The browser's own user interface has a renderer too (busy at times of its own): not a page's.
  const pids = processInfo.filter((p) => p.type === 'renderer').map((p) => p.id)
    .filter((p) => !readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--top-chrome-webui'));
  const before = pids.map(cpuNs);
  await page.evaluate(() => { const end = performance.now() + 1000; while (performance.now() < end); });
  const deltas = pids.map((p, i) => cpuNs(p) - before[i]);
  const best = Math.max(...deltas);
  if (!(best > 2 * Math.max(...deltas.filter((d) => d !== best), 0))) throw new Error('cannot tell which renderer runs the page');
  return pids[deltas.indexOf(best)];
}

function history(n, first = 1) {
  const out = [];
  const t0 = NOW - n * 40; // spread over days, so day headings are drawn too
  for (let i = first; i < first + n; i++) {
    const who = i % 57;
    out.push({
      id: i, room: 'all', steam: String(76561198000000000n + BigInt(who)), name: 'Player ' + who,
      avatar: who % 3 ? 'https://cdn.test/' + who + '.png' : '',
      text: (i % 7 === 0 ? '@Player ' + ((who + 1) % 57) + ' ' : '') + 'message number ' + i + ' with some words in it',
      ts: t0 + (i - first) * 40,
    });
  }
  return out;
}

// Puts `n` messages into the open list (as older-history loads leave it after a long read back), drawn whole,
// the view at its end.
async function load(page, n, unbounded) {
  await page.evaluate(({ msgs, unbounded }) => {
    if (typeof CH_LIM === 'object') Object.assign(CH_LIM, unbounded ? { keep: Infinity, max: Infinity } : { keep: 500, max: 2000 });
    if (typeof CH_WIN === 'object') Object.assign(CH_WIN, unbounded ? { size: Infinity, max: Infinity } : { size: 100, max: 200 });
    CH.msgs = { all: msgs };
    CH.shown = false;
    chRender(true);
  }, { msgs: history(n), unbounded });
  await frame(page);
}

// Waits in the page until the next frame has been drawn.
const frame = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => {
  const c = new MessageChannel();
  c.port1.onmessage = () => done();
  c.port2.postMessage(null);
})));

// Main-thread ms per live message onto `n` loaded ones: [the first one, the mean of the next LIVE ones].
async function perMessage(P, pid, n, unbounded) {
  await load(P.page, n, unbounded);
  const run = (from, count) => P.page.evaluate(async ({ from, count, now }) => {
    const frameDone = () => new Promise((done) => requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => done();
      c.port2.postMessage(null);
    }));
    for (let id = from; id < from + count; id++) {
      // Each as after a quiet spell, so that it is drawn at the next frame (in a flood drawings are spaced).
      CH.drawnAt = -Infinity;
      window.__fake.emit('c_ev', { e: 'msg', d: { id, room: 'all', steam: '76561198000000999', name: 'Live', text: 'live @Player 3 message ' + id, ts: now } });
      await frameDone();
    }
  }, { from, count, now: NOW });
  let a = cpuNs(pid);
  await run(1000000, 1);
  const first = (cpuNs(pid) - a) / 1e6;
  a = cpuNs(pid);
  await run(1000001, LIVE);
  return [first, (cpuNs(pid) - a) / 1e6 / LIVE];
}

// Main-thread ms of a switch from the Add-ons view back to the home view, from the click to the second frame after
// it, with `n` messages loaded into the open list (the median of three switches).
async function viewSwitch(P, pid, n) {
  await load(P.page, n, false);
  const click = (view) => P.page.evaluate((view) => new Promise((done) => {
    document.querySelector(`header .tab[data-view="${view}"]`).click();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => done();
      c.port2.postMessage(null);
    }));
  }), view);
  const ms = [];
  for (let i = 0; i < 3; i++) {
    await click('addons');
    const a = cpuNs(pid);
    await click('home');
    ms.push((cpuNs(pid) - a) / 1e6);
  }
  return median(ms);
}

// 100 messages a second for 10 s, each an event of its own sent from here (not waiting for the page), onto 5,000
// loaded messages: seconds from the last message until the page has handled everything and drawn its frame,
// the main thread's share during the flood, the longest gap between frames (ms).
async function flood(P, pid) {
  await load(P.page, 5000, false);
  await P.page.evaluate(() => {
    window.__gaps = { last: performance.now(), max: 0, on: true };
    const tick = (t) => {
      window.__gaps.max = Math.max(window.__gaps.max, t - window.__gaps.last);
      window.__gaps.last = t;
      if (window.__gaps.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const cpu0 = cpuNs(pid);
  const t0 = Date.now();
  const sent = [];
  let id = 2000000;
  await new Promise((done) => {
    const timer = setInterval(() => {
      // Catch up with the clock, so that a busy moment here does not lower the rate.
      const due = Math.min(FLOOD_RATE * FLOOD_SECONDS, Math.floor(((Date.now() - t0) / 1000) * FLOOD_RATE));
      while (sent.length < due) {
        const d = { id: id++, room: 'all', steam: '76561198000000998', name: 'Flood', text: 'flood message ' + id, ts: NOW };
        sent.push(P.page.evaluate((d) => window.__fake.emit('c_ev', { e: 'msg', d }), d));
      }
      if (sent.length >= FLOOD_RATE * FLOOD_SECONDS) {
        clearInterval(timer);
        done();
      }
    }, 5);
  });
  const last = Date.now();
  const cpuFlood = (cpuNs(pid) - cpu0) / 1e6 / (last - t0);
  await Promise.all(sent);
  // Idle once the last message is drawn (in a flood the drawings are spaced) and its frame shown.
  await P.page.waitForFunction((n) => Number([...document.querySelectorAll('#chMsgs .ch-m')].at(-1)?.dataset.id) === n,
    id - 1, { timeout: 60000, polling: 'raf' });
  await frame(P.page);
  const idle = (Date.now() - last) / 1000;
  const gap = await P.page.evaluate(() => { window.__gaps.on = false; return window.__gaps.max; });
  const kept = await P.page.evaluate((n) => CH.msgs.all[CH.msgs.all.length - 1].id === n, id - 1);
  if (!kept) throw new Error('the flood did not end with its last message in the list');
  return { idle, share: cpuFlood, gap };
}

const P = await openPage({
  status: status(),
  answers: {
    c_status: { value: { configured: true, signed_in: true, name: 'Tester', steam: '700', avatar: '' } }, c_stream_up: { value: true },
    'c_api msgs': { value: { msgs: [] } }, 'c_api live': { value: { now: NOW, users: {}, searching: [], ingame: [], launcher: [] } },
  },
}, { viewport: { width: 1120, height: 700 }, clock: false });
try {
  await settle(P.page);
  const pid = await rendererOf(P.page);
  await perMessage(P, pid, 2000, false); // warm-up: compiled code, caches, fonts

  const firsts = { 2000: [], 5000: [] };
  // Rounds vary by a fifth around their median (the renderer shares the machine): up to 41 of them, so that the
  // medians of two runs agree within a few per cent.
  const paired = await pairedRounds({ minRounds: 7, maxRounds: 41, budgetMs: 240000 },
    async () => { const [f, m] = await perMessage(P, pid, 5000, false); firsts[5000].push(f); return m; },
    async () => { const [f, m] = await perMessage(P, pid, 2000, false); firsts[2000].push(f); return m; });
  console.log(`one live message onto 2000 loaded: ${show(paired.b, 2)} ms (the first, which bounds the list: ${show(firsts[2000], 1)} ms)`);
  console.log(`one live message onto 5000 loaded: ${show(paired.a, 2)} ms (the first, which bounds the list: ${show(firsts[5000], 1)} ms)`);

  const unbounded = {};
  for (const n of [500, 2000, 5000]) {
    const v = await runRounds({ minRounds: 3, maxRounds: 5, budgetMs: 30000 }, async () => (await perMessage(P, pid, n, true))[1]);
    unbounded[n] = v;
    console.log(`for comparison, every message kept and drawn, ${n} rows: ${show(v, 2)} ms per live message`);
  }

  const switches = await pairedRounds({ minRounds: 7, maxRounds: 41, budgetMs: 120000 },
    () => viewSwitch(P, pid, 5000), () => viewSwitch(P, pid, 60));
  console.log(`view switch to the home view with 60 loaded: ${show(switches.b, 1)} ms, with 5000 loaded: ${show(switches.a, 1)} ms ` +
    `(5000 against 60: ${show(switches.ratio, 2)})`);

  const floods = [];
  await runRounds({ minRounds: 5, maxRounds: 9, budgetMs: 120000 }, async () => {
    const f = await flood(P, pid);
    floods.push(f);
    return f.idle;
  });
  console.log(`flood of ${FLOOD_RATE}/s for ${FLOOD_SECONDS} s onto 5000: idle ${show(floods.map((f) => f.idle), 2)} s after the last message, ` +
    `main thread busy ${show(floods.map((f) => f.share * 100), 1)} % of the flood, longest frame gap ${show(floods.map((f) => f.gap), 0)} ms`);

  summary('chat-live-ms', paired.a.map((ms) => ms / 16), 1, 'lower');
  summary('chat-flood', floods.map((f) => f.idle / 1), 1, 'lower');
  summary('chat-switch-ms', switches.a.map((ms) => ms / 100), 1, 'lower');
  summary('chat-scale', paired.ratio, 1.3, 'lower');
  if (median(paired.ratio) <= 0) throw new Error('no measurement');
} finally {
  await P.close();
  await closeServer();
}
