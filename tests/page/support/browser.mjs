// Debian's chromium driven by playwright-core, never a downloaded browser.
import { chromium } from 'playwright-core';
import { readFileSync, utimesSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveUi } from './server.mjs';
import { fakeBridge } from './bridge.mjs';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const CHROMIUM = '/usr/bin/chromium';
export const ARTEFACTS = process.env.VORNA_PAGE_ARTEFACTS || join(ROOT, 'build', 'page-artefacts');
// A fixed moment for the fake clock: a Sunday noon in UTC.
export const T0 = new Date('2025-06-01T12:00:00Z').getTime();

export const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // One list, since the last --disable-features wins and this one replaces Playwright's own. No renderer started
  // ahead for a next page (each page has a context of its own, which cannot take it); no omnibox pop-ups rendered
  // for every new context, which the headless browser never shows and which cost twice the page itself; and
  // Playwright's own choices that keep the browser quiet and off the network.
  '--disable-features=' + [
    'SpareRendererForSitePerProcess', 'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup',
    'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
    'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding', 'ThirdPartyStoragePartitioning',
    'OptimizationHints', 'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch',
  ].join(','),
];

let server = null;
export async function uiServer() {
  if (!server) server = await serveUi(join(ROOT, 'ui'));
  return server;
}

// One browser per test process: the ctest run's shared one (support/browser-server.mjs) when VORNA_PAGE_BROWSER
// names its endpoint file, else one of its own, which Playwright starts with a fresh temporary --user-data-dir
// and removes at the end. Every page gets its own context (its own storage and fake clock) either way.
const SHARED = process.env.VORNA_PAGE_BROWSER || '';
let browser = null;
export async function theBrowser() {
  if (!browser) {
    if (SHARED) {
      browser = await chromium.connect(readFileSync(SHARED, 'utf8').trim(), { timeout: 120000 });
      markShared();
    } else {
      browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
    }
  }
  return browser;
}

// Tells the shared browser that it is still in use (it ends itself after a long idle time).
function markShared() {
  const now = new Date();
  try { utimesSync(SHARED, now, now); } catch { /* the fixture's end removed it */ }
}

// Opens the page with a fake bridge answering from `fx` ({status, answers}) and a paused fake clock (with
// opts.clock false the page keeps the real one: benchmarks, which need real frames).
export async function openPage(fx, opts = {}) {
  const srv = await uiServer();
  const ctx = await (await theBrowser()).newContext({
    viewport: opts.viewport || { width: 1120, height: 700 },
    locale: opts.locale || 'en-US',
    timezoneId: 'UTC',
    serviceWorkers: 'block',
  });
  // Nothing but the page's own origin is reachable from the tests.
  await ctx.route((url) => !url.href.startsWith(srv.url), (route) => route.abort());
  const page = await ctx.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) problems.push('console: ' + m.text());
  });
  // The installed clock runs in real time until it is paused, and it cannot be paused in its past:
  // it starts an hour early, so that a busy machine never outruns the pause (no page exists yet).
  if (opts.clock !== false) {
    await page.clock.install({ time: T0 + 1000 - 3600000 });
    await page.clock.pauseAt(T0 + 1000);
  }
  await page.addInitScript(fakeBridge, fx);
  if (opts.init) await page.addInitScript(opts.init);
  await page.goto(srv.url + 'index.html');
  await page.waitForFunction(() => document.readyState === 'complete');
  await settle(page);
  return {
    page,
    problems,
    calls: (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
    answer: (cmd, a) => page.evaluate(([c, v]) => { window.__fake.state.answers[c] = v; }, [cmd, a]),
    setStatus: (st) => page.evaluate((s) => { window.__fake.state.status = s; }, st),
    close: () => ctx.close(),
  };
}

// Lets pending promise chains (command answers) run to their end without moving the fake clock.
export async function settle(page) {
  await page.evaluate(() => new Promise((ok) => { let n = 0; const step = () => (++n > 20 ? ok() : Promise.resolve().then(step)); step(); }));
}

export async function screenshot(page, name) {
  await mkdir(ARTEFACTS, { recursive: true });
  const path = join(ARTEFACTS, name + '.png');
  await page.screenshot({ path });
  return path;
}

// Ends (or leaves, when shared) the browser and the asset server of this test process.
export async function closeServer() {
  if (browser) {
    await browser.close();  // a connected browser only closes this process's contexts and disconnects
    browser = null;
    if (SHARED) markShared();
  }
  if (server) { await server.close(); server = null; }
}

// Waits until `fn` (run in the page) gives a true value, polling from here: the page's own timers are the fake
// clock's and stand still. A generous deadline, never a fixed wait.
export async function until(page, fn, arg, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + String(fn));
    await new Promise((ok) => setTimeout(ok, 20));  // poll interval, not a wait for the outcome
  }
}
