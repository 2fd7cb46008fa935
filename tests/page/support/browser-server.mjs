// One Chromium for every page test file of a ctest run, so that each file does not start a browser of its own.
// ctest starts it as the page tests' fixture and ends it after them:
//
//   node browser-server.mjs start DIR   starts the server in the background; returns once DIR/endpoint holds its
//                                       address (ws://127.0.0.1:PORT/RANDOM)
//   node browser-server.mjs stop DIR    ends it and removes DIR
//
// A test process finds the address through VORNA_PAGE_BROWSER (the endpoint file) and connects; every page still
// gets a browser context of its own. Without the variable a test process starts its own browser, as when one
// file is run by hand. A server whose stop never comes (ctest killed) ends itself once no test process has
// marked the endpoint file for a while.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ARGS, CHROMIUM } from './browser.mjs';

// Longer than any one page test file takes; the files mark the endpoint as they connect and disconnect.
const IDLE_MS = 30 * 60 * 1000;
const deadline = (ms) => Date.now() + ms;
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
// The server of `dir`, not another process that took over a stale number.
const ours = (pid, dir) => {
  try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(dir); } catch { return false; }
};

async function start(dir) {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const log = openSync(join(dir, 'server.log'), 'a');
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), 'serve', dir],
    { detached: true, stdio: ['ignore', log, log] });
  closeSync(log);
  child.unref();
  const end = deadline(120000);
  for (;;) {
    try {
      readFileSync(join(dir, 'endpoint'), 'utf8');
      return;
    } catch { /* not yet written */ }
    if (child.exitCode !== null || !alive(child.pid)) throw new Error('the browser server ended: ' + readFileSync(join(dir, 'server.log'), 'utf8'));
    if (Date.now() > end) throw new Error('the browser server did not start within 120 s');
    await new Promise((ok) => setTimeout(ok, 50));  // poll interval, not a wait for the outcome
  }
}

async function serve(dir) {
  // Loopback only: the address's random path is the only key to the browser.
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: ARGS, host: '127.0.0.1', port: 0 });
  const endpoint = join(dir, 'endpoint');
  writeFileSync(join(dir, 'pid'), String(process.pid));
  writeFileSync(endpoint + '.new', server.wsEndpoint());
  renameSync(endpoint + '.new', endpoint);
  let ending = false;
  const end = async () => {
    if (ending) return;
    ending = true;
    await server.close();
    process.exit(0);
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  server.process().once('exit', () => { if (!ending) process.exit(1); });
  setInterval(() => {
    let used = 0;
    try { used = statSync(endpoint).mtimeMs; } catch { /* removed: nobody can connect any more */ }
    if (Date.now() - used > IDLE_MS) end();
  }, 10000).unref();
}

async function stop(dir) {
  let pid = 0;
  try { pid = Number(readFileSync(join(dir, 'pid'), 'utf8')); } catch { /* never started */ }
  if (pid > 0 && ours(pid, dir)) {
    process.kill(pid, 'SIGTERM');
    const end = deadline(60000);
    while (alive(pid) && Date.now() < end) await new Promise((ok) => setTimeout(ok, 50));  // poll interval
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  }
  rmSync(dir, { recursive: true, force: true });
}

const [what, dir] = process.argv.slice(2);
if (!dir) throw new Error('usage: browser-server.mjs start|stop|serve DIR');
if (what === 'start') await start(dir);
else if (what === 'stop') await stop(dir);
else if (what === 'serve') await serve(dir);
else throw new Error('unknown command ' + what);
