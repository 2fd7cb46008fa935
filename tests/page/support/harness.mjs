// Real mode: the page against the real native side, `vorna-harness --serve`, instead of the fixture bridge.
// The harness is found through VORNA_HARNESS or in the usual build folders; tests skip while none is built.
//
// How the tests reach the harness (kept in this one place so it can follow the harness as it lands):
//   - started as `vorna-harness --serve --no-game-check` with HOME and the XDG folders in a fresh temporary folder;
//   - its first line on stdout holds the base URL it listens on (http://127.0.0.1:PORT/);
//   - POST {base}invoke with {"cmd", "args"} answers {"ok": true, "value": ...} or {"ok": false, "error": "refusal text"};
//   - GET {base}events is a server-sent event stream: "event: NAME" and "data: JSON" per event; a stream opened with
//     ?reader=NAME also carries the answers of the calls that name it ({"reader": NAME, "id": ID} in the call), as
//     "vorna:answer" {"id", "ok", "value" or "error"}, in order with the events (the call's own answer then says
//     "delivered": true).
// The page keeps its own policy: its bridge calls back into this test process (an exposed binding), and the
// test forwards to the harness, so the page itself never talks to another origin.
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, theBrowser, uiServer } from './browser.mjs';

const built = (name) => [join(ROOT, 'build/test/tests', name), join(ROOT, 'build/test/app', name),
  join(ROOT, 'build/release/tests', name), join(ROOT, 'build/release/app', name)];
export const HARNESS = [process.env.VORNA_HARNESS, ...built('vorna-harness')].find((p) => p && existsSync(p));
export const TEST_MIRROR = [process.env.VORNA_TEST_MIRROR, ...built('vorna-test-mirror')].find((p) => p && existsSync(p));

// The first line a child writes, or a failure when it ends first.
function firstLine(child, what) {
  return new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once('line', ok);
    child.once('exit', (c) => fail(new Error(what + ' ended with ' + c)));
  });
}

// A loopback mirror with two signed channels and an add-on (tests/mirror): {url, close, publish, stop}. opts.rate:
// the large blobs (the 3 MiB archives) come at that many bytes a second. close() makes the mirror go away as a server
// does, also in the middle of a body; `publish(text)` serves another catalogue in place of the first, signed with the
// test key, as the maker publishes one; stop() ends it.
export async function startMirror(opts = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'vorna-mirror-'));
  const args = opts.rate ? [dir, '--rate', String(opts.rate)] : [dir];
  const child = spawn(TEST_MIRROR, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const { url } = JSON.parse(await new Promise((ok, fail) => {
    lines.once('line', ok);
    child.once('exit', (c) => fail(new Error('the test mirror ended with ' + c)));
  }));
  return {
    url,
    close: () => child.stdin.write('close\n'),
    publish: (text) => new Promise((ok) => {
      lines.once('line', ok);
      child.stdin.write(text.replace(/\n/g, ' ') + '\n');
    }),
    stop: async () => {
      const gone = new Promise((ok) => (child.exitCode !== null ? ok() : child.once('exit', ok)));
      child.stdin.end();
      await gone;
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// `prepare(home)` may lay out files under the private HOME before the harness starts; `args` are extra options
// of the harness (--mirror URL, --server URL; loopback only). The harness sees no game (--no-game-check): other
// tests on the machine start processes named like the game, and these pages must not turn into the game's view.
export async function startHarness(prepare, args = []) {
  const home = await mkdtemp(join(tmpdir(), 'vorna-harness-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'), ASAN_OPTIONS: 'detect_leaks=0',
    http_proxy: '', https_proxy: '', HTTP_PROXY: '', HTTPS_PROXY: '', ALL_PROXY: '', all_proxy: '' };
  if (prepare) await prepare(home);
  const child = spawn(HARNESS, ['--serve', '--no-game-check', ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await firstLine(child, 'the harness');
  const base = /(http:\/\/127\.0\.0\.1:\d+\/?)/.exec(line)[1].replace(/\/?$/, '/');
  return {
    base,
    home,
    dataDir: join(home, 'config', 'VornaLauncher'),
    stop: async () => {
      const gone = new Promise((ok) => (child.exitCode !== null ? ok() : child.once('exit', ok)));
      child.kill('SIGTERM');
      await gone;
      await rm(home, { recursive: true, force: true });
    },
  };
}

// The fake online service as a program (tests/fake_service), driven by JSON lines; null while none is built.
export const FAKE_SERVICE = [process.env.VORNA_FAKE_SERVICE, ...built('vorna-fake-service')].find((p) => p && existsSync(p));

// Starts it: {first (its first line, with the url), send(cmd), next() (its next line), stop()}; every line it
// answers is also kept in `lines`.
export function startFakeService() {
  const child = spawn(FAKE_SERVICE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (l) => {
    const v = JSON.parse(l);
    lines.push(v);
    const w = waiting.findIndex((x) => x.wanted(v));
    if (w >= 0) waiting.splice(w, 1)[0].ok(v);
  });
  // The first line that `wanted` accepts, from the start (so a line that came early is not missed).
  const line = (wanted) => new Promise((ok, fail) => {
    const seen = lines.find(wanted);
    if (seen) return ok(seen);
    waiting.push({ wanted, ok });
    child.once('exit', (c) => fail(new Error('fake service ended with ' + c)));
  });
  return {
    lines,
    first: line((l) => 'url' in l),
    line,
    send: (cmd) => child.stdin.write(JSON.stringify(cmd) + '\n'),
    stop: () => new Promise((ok) => { child.once('exit', ok); child.stdin.end(); }),
  };
}

// Opens the page in its own browser context with a bridge that forwards to the harness; events of the harness
// reach the page's listeners (opts: viewport, init: a script run in the page before its own). Resolves once the
// first status is drawn.
export async function openRealPage(h, opts = {}) {
  const srv = await uiServer();
  const ctx = await (await theBrowser()).newContext({ viewport: opts.viewport || { width: 1120, height: 700 } });
  const abort = new AbortController();
  const problems = [];
  await ctx.route((url) => !url.href.startsWith(srv.url), (route) => route.abort());
  const page = await ctx.newPage();
  page.on('pageerror', (e) => problems.push(e.message));
  // The page's own event stream: the harness puts the answers of the calls that name it into the stream too
  // ("vorna:answer"), in order with the events, as the window's shell hands the page both in one channel.
  const reader = 'page-' + Math.random().toString(36).slice(2, 10);
  const stream = await fetch(h.base + 'events?reader=' + reader, { signal: abort.signal });
  await page.exposeBinding('__harnessInvoke', async (_src, cmd, args, id) => {
    const r = await fetch(h.base + 'invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args, id, reader }) });
    return r.json();
  });
  await page.addInitScript(() => {
    const handlers = {};
    const calls = new Map();
    let next = 1;
    const settle = (a) => {
      const c = a && calls.get(a.id);
      if (!c) return;
      calls.delete(a.id);
      if (a.ok) c.ok(a.value);
      else c.no(a.error);
    };
    window.__harnessEmit = (name, payload) => {
      if (name === 'vorna:answer') return settle(payload);
      for (const f of handlers[name] || []) f({ event: name, payload });
    };
    window.__VORNA__ = {
      core: {
        invoke: (cmd, args) => new Promise((ok, no) => {
          const id = String(next++);
          calls.set(id, { ok, no });
          window.__harnessInvoke(cmd, args || {}, id).then((r) => {
            // Not in the stream: the answer of the request itself.
            if (r.delivered !== true) settle({ ...r, id });
          }, (e) => { calls.delete(id); no(String(e)); });
        }),
      },
      event: { listen: (name, f) => { (handlers[name] = handlers[name] || []).push(f); return Promise.resolve(() => {}); } },
    };
  });
  // Forward the harness's events into the page: what has arrived goes in together, in order, as the window's
  // shell hands the page the events that gathered while it was busy; a batch ends with an answer, so that the page's
  // work on that answer runs before any later event.
  (async () => {
    const dec = new TextDecoder();
    let buf = '';
    for await (const chunk of stream.body) {
      buf += dec.decode(chunk, { stream: true });
      let batch = [];
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const name = /^event: (.*)$/m.exec(block)?.[1];
        const data = /^data: (.*)$/m.exec(block)?.[1];
        if (!name) continue;
        batch.push([name, data ?? 'null']);
        if (name === 'vorna:answer') {
          await page.evaluate((b) => { for (const [n, d] of b) window.__harnessEmit(n, JSON.parse(d)); }, batch).catch(() => {});
          batch = [];
        }
      }
      if (batch.length) {
        await page.evaluate((b) => { for (const [n, d] of b) window.__harnessEmit(n, JSON.parse(d)); }, batch).catch(() => {});
      }
    }
  })().catch(() => {});
  if (opts.init) await page.addInitScript(opts.init);
  await page.goto(srv.url + 'index.html');
  await page.waitForFunction(() => typeof S !== 'undefined' && S !== null, null, { timeout: 60000 });
  return {
    page,
    problems,
    close: async () => { abort.abort(); await ctx.close(); },
  };
}
