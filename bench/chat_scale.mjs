// chat-scale: loads 2,000 and then 4,000 messages into the players' chat in Chromium (the page with the
// fixture bridge) and compares the cost per message: adding them in order and drawing the list must grow
// linearly with the list, so the ratio of the two per-message costs stays near 1.
import { openPage, closeServer } from '../tests/page/support/browser.mjs';
import { status } from '../tests/page/support/fixtures.mjs';

const ROUNDS = 5;

function messages(n) {
  const out = [];
  const t0 = 1748779200 - n * 40; // spread over days, so day headings are drawn too
  for (let i = 1; i <= n; i++) {
    const who = i % 57;
    out.push({
      id: i, room: 'all', steam: String(76561198000000000 + who), name: 'Player ' + who,
      avatar: who % 3 ? 'https://cdn.test/' + who + '.png' : '',
      text: (i % 7 === 0 ? '@Player ' + ((who + 1) % 57) + ' ' : '') + 'message number ' + i + ' with some words in it',
      ts: t0 + i * 40,
    });
  }
  return out;
}

async function timeLoad(page, list) {
  const times = [];
  for (let r = 0; r < ROUNDS; r++) {
    await page.evaluate(() => { CH.msgs = {}; CH.shown = false; $('chMsgs').innerHTML = ''; });
    const start = process.hrtime.bigint();
    await page.evaluate((msgs) => {
      chPut('all', msgs, false);
      chRender(true);
      return document.getElementById('chMsgs').scrollHeight; // the layout is part of the drawing
    }, list);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const P = await openPage({ status: status(), answers: { c_status: { value: { configured: true, signed_in: false } } } },
  { viewport: { width: 1120, height: 700 } });
try {
  const small = messages(2000);
  const large = messages(4000);
  await timeLoad(P.page, small); // warm-up: compiled code and caches
  const a = await timeLoad(P.page, small);
  const b = await timeLoad(P.page, large);
  const perA = a / 2000;
  const perB = b / 4000;
  const drawn = await P.page.evaluate(() => document.querySelectorAll('#chMsgs .ch-m').length);
  if (drawn !== 4000) throw new Error('expected 4000 drawn messages, found ' + drawn);
  console.log(`2000 messages: ${a.toFixed(1)} ms (${(perA * 1000).toFixed(1)} us per message)`);
  console.log(`4000 messages: ${b.toFixed(1)} ms (${(perB * 1000).toFixed(1)} us per message)`);
  console.log(`bench chat-scale ratio=${(perB / perA).toFixed(3)} goal=1.3 better=lower`);
} finally {
  await P.close();
  await closeServer();
}
