// Real mode: the page against `vorna-harness --serve` whose online service is the fake service program;
// what the fake service pushes through the event stream shows in the players' chat.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeServer, screenshot } from './support/browser.mjs';
import { HARNESS, FAKE_SERVICE, startHarness, openRealPage, startFakeService } from './support/harness.mjs';

after(closeServer);

test('messages pushed through the event stream show in the chat', { skip: (!HARNESS || !FAKE_SERVICE) && 'harness or fake service not built' }, async () => {
  const fake = startFakeService();
  const { url } = await fake.first;
  const h = await startHarness(null, ['--server', url]);
  let P = null;
  try {
    P = await openRealPage(h);
    const { page } = P;
    fake.send({ wait_streams: 1 });
    assert.equal((await fake.line((l) => 'streams' in l)).streams, 1);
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
