// chat-scale: loads 2,000 and then 4,000 messages into the players' chat in Chromium (the page with the
// fixture bridge) and compares the cost per message: adding them in order and drawing the list must grow
// linearly with the list, so the ratio of the two per-message costs stays near 1. Both sizes are timed
// in every round, in alternating order; the figure is the median of the per-round ratios.
import { openPage, closeServer } from '../tests/page/support/browser.mjs';
import { status } from '../tests/page/support/fixtures.mjs';
import { pairedRounds, show, summary } from './rounds.mjs';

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
  await page.evaluate(() => { CH.msgs = {}; CH.shown = false; $('chMsgs').innerHTML = ''; });
  const start = process.hrtime.bigint();
  await page.evaluate((msgs) => {
    chPut('all', msgs, false);
    chRender(true);
    return document.getElementById('chMsgs').scrollHeight; // the layout is part of the drawing
  }, list);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const drawn = await page.evaluate(() => document.querySelectorAll('#chMsgs .ch-m').length);
  if (drawn !== list.length) throw new Error(`expected ${list.length} drawn messages, found ${drawn}`);
  return ms;
}

const P = await openPage({ status: status(), answers: { c_status: { value: { configured: true, signed_in: false } } } },
  { viewport: { width: 1120, height: 700 } });
try {
  const small = messages(2000);
  const large = messages(4000);
  for (let i = 0; i < 3; i++) await timeLoad(P.page, large); // warm-up: compiled code and caches
  // Per-message cost of the large list over the small one's, each round.
  const r = await pairedRounds({ minRounds: 11, budgetMs: 45000 },
    async () => (await timeLoad(P.page, large)) / 4000, async () => (await timeLoad(P.page, small)) / 2000);
  const us = (perMessageMs) => perMessageMs.map((v) => v * 1000);
  console.log(`us per message, median (min-max) of ${r.ratio.length} rounds:`);
  console.log(`2000 messages: ${show(us(r.b), 1)}`);
  console.log(`4000 messages: ${show(us(r.a), 1)}`);
  summary('chat-scale', r.ratio, 1.3, 'lower');
} finally {
  await P.close();
  await closeServer();
}
