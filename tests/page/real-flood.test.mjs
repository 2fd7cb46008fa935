// Real mode under a busy room: the fake online service (a program) holds thousands of messages and then sends
// 100 a second for 10 seconds through the event stream of `vorna-harness --serve`; the page keeps answering the
// player while it draws them (a tab click shows its effect while the flood still runs), and afterwards the chat
// holds the newest messages without a hole or a repeat, drawn as a whole drawing would draw them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeServer, screenshot } from './support/browser.mjs';
import { HARNESS, FAKE_SERVICE, startHarness, openRealPage, startFakeService } from './support/harness.mjs';

after(closeServer);

const RATE = 100;
const SECONDS = 10;

test('a flood of 100 messages a second leaves the page answering and loses nothing', { skip: (!HARNESS || !FAKE_SERVICE) && 'harness or fake service not built' }, async (t) => {
  const fake = startFakeService();
  const { url } = await fake.first;
  fake.send({ seed: { room: 'all', count: 3000 } });
  const seeded = await fake.line((l) => 'seeded' in l);
  const h = await startHarness(null, ['--server', url]);
  let P = null;
  try {
    // No sound device here: the mention sound's audio context is a stand-in (made at the first click).
    P = await openRealPage(h, { init: () => { window.AudioContext = class { resume() {} }; } });
    const { page } = P;
    await page.waitForFunction(() => STREAM.up === true && (CH.msgs.all || []).length === 100, null, { timeout: 60000 });
    // A few thousand rows in the open list: the history the player scrolled up for.
    await page.evaluate(async (before) => {
      while (CH.msgs.all[0].id > before) {
        const first = CH.msgs.all[0].id;
        await chLoad('all', 'older');
        if (CH.msgs.all[0].id === first) break;
      }
      chRender(true);
    }, seeded.last - 2000);
    assert.ok(await page.evaluate(() => CH.msgs.all.length) > 2000);

    const flooded = fake.line((l) => 'flooded' in l);
    let floodOver = false;
    flooded.then(() => { floodOver = true; });
    fake.send({ flood: { room: 'all', rate: RATE, seconds: SECONDS } });
    // Once the flood is well under way, the player switches to the RU tab: its effect shows while the flood runs.
    await page.waitForFunction((after) => CH.msgs.all[CH.msgs.all.length - 1].id > after, seeded.last + RATE, { timeout: 60000, polling: 50 });
    // The page notes when the click came and when the frame after its handler was drawn.
    await page.evaluate(() => document.addEventListener('click', (e) => {
      requestAnimationFrame(() => {
        const c = new MessageChannel();
        c.port1.onmessage = () => { window.__clickShown = performance.now() - e.timeStamp; };
        c.port2.postMessage(null);
      });
    }, { capture: true, once: true }));
    const clicked = Date.now();
    await page.click('.ch-tab[data-room="ru"]');
    await page.waitForFunction(() => document.querySelector('.ch-tab[data-room="ru"]').classList.contains('on') &&
      document.querySelector('#chMsgs .ch-empty') !== null && window.__clickShown !== undefined, null, { timeout: SECONDS * 1000, polling: 20 });
    t.diagnostic(`the tab click was drawn ${Math.round(await page.evaluate(() => window.__clickShown))} ms after it came ` +
      `(${Date.now() - clicked} ms through the test's browser driver), during the flood`);
    assert.equal(floodOver, false, 'the tab click was answered while the flood ran');
    await page.click('.ch-tab[data-room="all"]');

    const done = await flooded;
    assert.equal(done.flooded, RATE * SECONDS);
    await page.waitForFunction((last) => CH.msgs.all[CH.msgs.all.length - 1].id === last, done.last, { timeout: 60000, polling: 100 });
    await page.waitForFunction(() => !CH.frame, null, { timeout: 60000 });
    const r = await page.evaluate(() => {
      const ids = CH.msgs.all.map((m) => m.id);
      const drawn = document.getElementById('chMsgs').innerHTML;
      const rows = [...document.querySelectorAll('#chMsgs .ch-m')].map((e) => Number(e.dataset.id));
      // A whole drawing of the same rows.
      chRender(false);
      return { ids, rows, max: CH_WIN.max, same: document.getElementById('chMsgs').innerHTML === drawn };
    });
    // The newest messages, one each, no hole: the service's ids for the room follow each other.
    assert.ok(r.ids.length >= 500 && r.ids.length <= 2000 + RATE * SECONDS, 'kept ' + r.ids.length);
    assert.equal(r.ids[r.ids.length - 1], done.last);
    assert.ok(r.ids.every((id, i) => i === 0 || id === r.ids[i - 1] + 1), 'no hole and no repeat');
    // Of them the newest are drawn, as many as the rows near the view.
    assert.ok(r.rows.length > 0 && r.rows.length <= r.max, 'drawn ' + r.rows.length);
    assert.deepEqual(r.rows, r.ids.slice(-r.rows.length));
    assert.equal(r.same, true, 'drawn as a whole drawing draws it');
    await screenshot(page, 'real-flood');
    assert.deepEqual(P.problems, []);
  } finally {
    if (P) await P.close();
    await h.stop();
    await fake.stop();
  }
});
