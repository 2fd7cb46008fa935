// Real mode: the page against `vorna-harness --serve` whose online service is the fake service program;
// what the fake service pushes through the event stream shows in the players' chat.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { ROOT, closeServer, screenshot } from './support/browser.mjs';
import { HARNESS, startHarness, openRealPage } from './support/harness.mjs';

after(closeServer);

const FAKE = [process.env.VORNA_FAKE_SERVICE, join(ROOT, 'build/test/tests/vorna-fake-service')].find((p) => p && existsSync(p));

function startFake() {
  const child = spawn(FAKE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const next = () => new Promise((ok, fail) => {
    lines.once('line', (l) => ok(JSON.parse(l)));
    child.once('exit', (c) => fail(new Error('fake service ended with ' + c)));
  });
  return {
    first: next(),
    send: (cmd) => child.stdin.write(JSON.stringify(cmd) + '\n'),
    next,
    stop: () => new Promise((ok) => { child.once('exit', ok); child.stdin.end(); }),
  };
}

test('messages pushed through the event stream show in the chat', { skip: (!HARNESS || !FAKE) && 'harness or fake service not built' }, async () => {
  const fake = startFake();
  const { url } = await fake.first;
  const h = await startHarness(null, ['--server', url]);
  let P = null;
  try {
    P = await openRealPage(h);
    const { page } = P;
    fake.send({ wait_streams: 1 });
    assert.equal((await fake.next()).streams, 1);
    await page.waitForFunction(() => STREAM.up === true, null, { timeout: 60000 });
    const m = { id: 41, room: 'all', steam: '76561198000000041', name: 'Streamer', avatar: '', text: 'pushed <b>live</b>', ts: Math.floor(Date.now() / 1000) };
    fake.send({ push: 'event: msg\ndata: ' + JSON.stringify(m) + '\n\n' });
    await page.waitForFunction(() => document.querySelectorAll('#chMsgs .ch-m').length === 1, null, { timeout: 60000 });
    assert.equal(await page.textContent('#chMsgs .ch-m .ch-t'), 'pushed <b>live</b>');
    assert.equal(await page.textContent('#chMsgs .ch-m .ch-n'), 'Streamer');
    fake.send({ push: 'event: presence\ndata: {"steam": "76561198000000041", "group": "launcher", "state": "menu"}\n\n' });
    await page.waitForFunction(() => LIVE.launcher.length === 1, null, { timeout: 60000 });
    await screenshot(page, 'real-chat');
    assert.deepEqual(P.problems, []);
  } finally {
    if (P) await P.close();
    await h.stop();
    await fake.stop();
  }
});
