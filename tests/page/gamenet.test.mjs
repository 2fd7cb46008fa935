// Settings -> Online play: the check on the tab's first opening and by its button, its busy and skip states,
// and the four blocks (Relic, our servers for games, automatch servers, forwarding servers) drawn from a report.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status } from './support/fixtures.mjs';
import { relic, netComps, gnReport } from './support/netcheck.mjs';

after(closeServer);

const H = '<img src=x id=pwn onerror="window.__pwned=1"><b id=bold>x</b>';
const openTab = async (page) => {
  await page.click('header .tab[data-view="settings"]');
  await page.click('.set-tab[data-set="setGame"]');
  await settle(page);
};

// Each block as its heading (with the chip) and its rows, summaries and notes as text.
const blocks = (page) => page.evaluate(() => [...document.querySelectorAll('#gnList .gn-b')].map((b) => ({
  head: b.querySelector('.net-gh').textContent,
  lines: [...b.children].slice(1).map((el) => {
    if (el.classList.contains('net-r')) {
      return 'row ' + el.className.replace('net-r gn-r ', '') + ' | ' + [...el.children].slice(1).map((c) => c.textContent).join(' | ');
    }
    if (el.classList.contains('gn-sum')) return 'sum ' + el.className.replace('gn-sum ', '') + ' | ' + el.textContent;
    return 'note | ' + el.textContent;
  }),
})));

const head = (page) => page.evaluate(() => ({
  note: document.getElementById('gnNote').textContent,
  when: document.getElementById('gnWhen').textContent,
  check: document.getElementById('gnCheck').getAttribute('aria-disabled') === 'true',
}));

test('the first opening runs the check once; later openings and the button', async () => {
  const P = await openPage({ status: status({ components: netComps() }), answers: { game_net_check: { value: gnReport() } } });
  const { page } = P;
  try {
    await openTab(page);
    assert.equal((await P.calls('game_net_check')).length, 1);
    await page.click('.set-tab[data-set="setMain"]');
    await page.click('.set-tab[data-set="setGame"]');
    await settle(page);
    assert.equal((await P.calls('game_net_check')).length, 1, 'a later opening does not check again');
    assert.deepEqual(await head(page), {
      note: 'Checked by the same rules the add-ons use when they pick a server. Never while the game runs.',
      when: 'checked at 11:58 AM', check: false,
    });
    await page.click('#gnCheck');
    await settle(page);
    assert.equal((await P.calls('game_net_check')).length, 2);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('while the check runs: the button is locked, the note and the empty blocks say so; one call at a time', async () => {
  const P = await openPage({ status: status({ components: netComps() }), answers: { game_net_check: { hang: true } } });
  const { page } = P;
  try {
    await openTab(page);
    assert.deepEqual(await head(page), { note: 'Checking… (10-20 s)', when: '', check: true });
    const b = await blocks(page);
    assert.deepEqual(b.map((x) => x.lines), [
      ['note | Relic is checked a few seconds after the launcher starts.'],
      ['note | Checking… (10-20 s)'],
      ['note | Checking… (10-20 s)'],
      ['note | Checking… (10-20 s)'],
    ]);
    assert.deepEqual(b.map((x) => x.head), ['Relic', 'Our servers for gameson', 'Our automatch servers (lobby)on', 'Forwarding serversoff']);
    await page.evaluate(() => gameNetCheck());
    await settle(page);
    assert.equal((await P.calls('game_net_check')).length, 1);
  } finally { await P.close(); }
});

test('opening the tab while the game runs asks nothing, says why, and a later opening does not check', async () => {
  const P = await openPage({ status: status({ components: netComps(), game_running: true }), answers: { game_net_check: { value: gnReport() } } });
  const { page } = P;
  try {
    await openTab(page);
    assert.equal((await P.calls('game_net_check')).length, 0);
    assert.deepEqual(await head(page), { note: 'The game is running: the check waits until it closes, so it does not disturb the match.', when: '', check: true });
    // Waiting notes are left out while the game runs.
    assert.deepEqual((await blocks(page)).map((x) => x.lines), [[], [], [], []]);
    await P.setStatus(status({ components: netComps() }));
    await P.emit('game_running', false);
    await settle(page);
    await page.click('.set-tab[data-set="setMain"]');
    await page.click('.set-tab[data-set="setGame"]');
    await settle(page);
    assert.equal((await P.calls('game_net_check')).length, 0);
    assert.equal(await page.isDisabled('#gnCheck'), false);
  } finally { await P.close(); }
});

test('a report drawn: rows, chips, summaries and notes of the four blocks', async () => {
  const P = await openPage({ status: status({ components: netComps() }), answers: { game_net_check: { value: gnReport() } } });
  const { page } = P;
  try {
    await openTab(page);
    assert.deepEqual(await blocks(page), [
      { head: 'Relic', lines: [
        'row ok | Relic game server | 192.0.2.10:27008 | 40 ms | ',
        'row ok | Relic game server | 192.0.2.11:27004 | 42 ms | ',
        'row ok | Relic game server | 192.0.2.12:27002 | 45 ms | ',
        'row ok | Relic API (16 requests) | community-api.relic.test | 11 KB in 3.4 s | ',
        'sum ok | The connection to Relic is fine.',
      ] },
      { head: 'Our servers for gameson', lines: [
        'row ok | Poland | 203.0.113.1 | UDP 38 ms · stream 40/40 · TCP 64 KB | nearest',
        'row warn | Germany | 203.0.113.2 | UDP 41 ms · stream stops: 35/40, 2 of the last 6 · TCP stops at 33 KB | not used',
        'row bad | Moscow | 203.0.113.3 | no answer over UDP · TCP: no connection | not used',
        'row ok | Riga | 203.0.113.4 | UDP 55 ms · stream 40/40 · TCP 64 KB | ',
        'sum ok | Our automatch would put your game on: Poland.',
        'note | Straight through our server: our automatch, when every player reaches it. Other lobbies are Relic games. The game reaches our servers over UDP only. TCP is for information: a stop at ~33 KB means the line cuts long connections.',
        'note | Server list of the ladder (signed), UDP port 47100.',
      ] },
      { head: 'Our automatch servers (lobby)on', lines: [
        'row warn | am1.vorna.test:47443 | 198.51.100.7 | connect 31 ms · stream check: no answer | not used',
        'row ok | 198.51.100.8:47443 |  | connect 35 ms · stream 65536 bytes in 1.9 s | will be used',
        'row bad | am3.vorna.test:47443 |  | name not found | not used',
        'sum ok | The game\'s automatch goes to our lobby server 198.51.100.8:47443.',
        'note | Servers in order; the first that answers within 2.5 s and passes the stream check (60000+ of 64 KB in 4 s) is used.',
      ] },
      { head: 'Forwarding serversoff', lines: [
        'sum na | Usable as forwarding servers: Poland, Riga.',
        'sum na | Off - not needed while the connection to Relic is fine.',
      ] },
    ]);
    // Chip classes: the add-on that is on is marked hot; "not used" is muted.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#gnList .net-gh .net-c')].map((c) => c.className)),
      ['net-c hot', 'net-c hot', 'net-c off']);
    assert.equal(await page.evaluate(() => document.querySelector('#gnList .gn-r.warn .net-c').className), 'net-c off');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('block states by the report and the add-ons', async () => {
  const P = await openPage({ status: status({ components: netComps() }) });
  const { page } = P;
  await openTab(page);
  const draw = (st, gn, fwdLast = null) => page.evaluate(([s, g, f]) => { S = s; GN = g; FWD_LAST = f; render(); }, [st, gn, fwdLast]);
  const lines = async (i) => (await blocks(page))[i].lines;
  const sums = async (i) => (await lines(i)).filter((l) => l.startsWith('sum'));
  const trouble = relic({ closed: 1, relays_ms: [40, -1, 45], problem: true, why: '1 of 3 Relic game server ports do not answer' });
  try {
    // A Relic problem while forwarding is on: warn, and the forwarding block names the node games would use.
    await draw(status({ components: netComps({ zelgo_fwd: true }) }), gnReport({ relic: trouble }));
    assert.deepEqual(await sums(0), ['sum warn | The connection to Relic has trouble: 1 of 3 Relic game server ports do not answer. Forwarding is on.']);
    assert.equal((await lines(0))[1], 'row bad | Relic game server | 192.0.2.11:27004 | port closed | ');
    assert.deepEqual(await sums(3), ['sum ok | Usable as forwarding servers: Poland, Riga.', 'sum ok | Relic games would go through: Poland.']);
    // The same with forwarding off: bad, and the offer to turn it on.
    await draw(status({ components: netComps() }), gnReport({ relic: trouble }));
    assert.deepEqual(await sums(0), ['sum bad | The connection to Relic has trouble: 1 of 3 Relic game server ports do not answer. Forwarding servers can help.']);
    assert.deepEqual(await sums(3), ['sum na | Usable as forwarding servers: Poland, Riga.', 'sum warn | Off: games go to Relic directly. The tick is on the Add-ons tab.Turn on forwarding']);
    assert.equal(await page.isDisabled('#gnFwdOn'), false);
    // No nearest node: no nearest chip, the own servers' summary and forwarding (on) say none is usable.
    const none = gnReport({ nearest: '' });
    none.nodes = none.nodes.map((n) => ({ ...n, udp: { got: 0, ms: null, n: 40, tail: 0, usable: false } }));
    await draw(status({ components: netComps({ zelgo_fwd: true }) }), none);
    assert.equal((await lines(1)).some((l) => l.endsWith('| nearest')), false);
    assert.deepEqual(await sums(1), ['sum bad | None of our servers is usable from here - your games stay on Relic.']);
    assert.deepEqual(await sums(3), ['sum bad | No forwarding server is usable from here - games go straight to Relic.']);
    // Forwarding off with a problem but no usable node.
    await draw(status({ components: netComps() }), { ...none, relic: trouble });
    assert.deepEqual(await sums(3), ['sum bad | No forwarding server is usable from here - games go straight to Relic.']);
    // Add-ons switched off.
    await draw(status({ components: netComps({ zelgo_r2: false, kimbraxo: false }) }), gnReport());
    assert.deepEqual(await sums(1), ['sum na | Off: games go to Relic. The tick is on the Add-ons tab.']);
    assert.deepEqual(await sums(2), ['sum na | Off: the game\'s lobby is Relic\'s. The tick is on the Add-ons tab.']);
    // A catalogue without zelgo_r2, kimbraxo or zelgo_fwd: "no such add-on" and no summaries.
    await draw(status({ components: netComps({ zelgo_r2: null, kimbraxo: null, zelgo_fwd: null }) }), gnReport());
    const b = await blocks(page);
    assert.deepEqual(b.map((x) => x.head), ['Relic', 'Our servers for gamesno such add-on', 'Our automatch servers (lobby)no such add-on', 'Forwarding serversno such add-on']);
    assert.deepEqual(await sums(1), []);
    assert.deepEqual(await sums(2), []);
    assert.deepEqual(await lines(3), []);
    // No automatch server usable.
    await draw(status({ components: netComps() }), gnReport({ lobby: { pick: null, servers: [{ host: 'x.test', port: 1, state: 'none', ip: '192.0.2.1' }], stream_check: false } }));
    assert.deepEqual(await lines(2), [
      'row bad | x.test:1 | 192.0.2.1 | no connection | not used',
      'sum bad | None of our lobby servers is usable: the game talks to Relic directly (no new automatch, the classic search).',
      'note | Servers in order; the first that answers within 2.5 s and passes the stream check (60000+ of 64 KB in 4 s) is used.',
    ]);
    // Stream check off, and a cut stream.
    await draw(status({ components: netComps() }), gnReport({ lobby: { pick: 0, stream_check: false, servers: [
      { connect_ms: 9, host: 'a.test', ip: '192.0.2.2', port: 47443, state: 'ok', stream: false },
      { bytes: 33000, connect_ms: 12, host: 'b.test', ip: '192.0.2.3', port: 47443, state: 'cut', stream: true, stream_ms: 5049 },
    ] } }));
    assert.deepEqual((await lines(2)).slice(0, 2), [
      'row ok | a.test:47443 | 192.0.2.2 | connect 9 ms · stream check off (StreamCheck=0) | will be used',
      'row warn | b.test:47443 | 192.0.2.3 | connect 12 ms · the stream stops (DPI?): 33000 bytes in 5.0 s | not used',
    ]);
    // The built-in list; a slow Relic server.
    await draw(status({ components: netComps() }), gnReport({ list: 'builtin', port: 47200, relic: relic({ relays_ms: [250, 40, 45], stream_ok: false, stream_kb: 7 }) }));
    assert.equal((await lines(1)).at(-1), 'note | Built-in server list (the ladder did not answer), UDP port 47200.');
    assert.equal((await lines(0))[0], 'row warn | Relic game server | 192.0.2.10:27008 | 250 ms - slow | ');
    assert.equal((await lines(0))[3], 'row bad | Relic API (16 requests) | community-api.relic.test | stopped at 7 KB | ');
    // No report yet: the start-up check fills the Relic block; the rest waits.
    await draw(status({ components: netComps() }), null, relic());
    assert.equal((await sums(0))[0], 'sum ok | The connection to Relic is fine.');
    assert.deepEqual(await lines(1), ['note | Not checked yet.']);
    // A report whose Relic thread failed: the Relic block waits.
    await draw(status({ components: netComps() }), gnReport({ relic: { problem: false } }), relic());
    assert.deepEqual(await lines(0), ['note | Relic is checked a few seconds after the launcher starts.']);
  } finally { await P.close(); }
});

test('a check\'s Relic part becomes the offer; skips change nothing; a refusal keeps the report', async () => {
  const trouble = relic({ closed: 0, median_ms: 260, relays_ms: [260, 250, 270], problem: true, why: 'Relic answers in 260 ms' });
  const P = await openPage({ status: status({ components: netComps() }), answers: { game_net_check: [
    { value: gnReport({ relic: trouble }) }, { value: { skipped: 'busy' } }, { value: { skipped: 'game' } }, { reject: 'no threads' },
    { value: gnReport({ relic: { problem: false } }) },
  ] } });
  const { page } = P;
  try {
    await openTab(page);
    const shown = () => page.evaluate(() => !document.getElementById('fwdBanner').classList.contains('hidden'));
    assert.equal(await shown(), true);
    assert.equal(await page.evaluate(() => FWD_LAST.median_ms), 260);
    const before = await blocks(page);
    for (const _ of [1, 2]) {
      await page.click('#gnCheck');
      await settle(page);
      assert.deepEqual(await blocks(page), before);
    }
    await page.click('#gnCheck');
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'no threads');
    assert.deepEqual(await blocks(page), before);
    // A report without the Relic times leaves the offer as it was.
    await page.click('#gnCheck');
    await settle(page);
    assert.equal(await shown(), true);
    assert.equal(await page.evaluate(() => FWD.median_ms), 260);
  } finally { await P.close(); }
});

test('the forwarding button of the block and outside texts as text', async () => {
  const trouble = relic({ closed: 2, relays_ms: [-1, -1, 45], problem: true });
  const report = gnReport({ relic: trouble });
  report.nodes[0].name = H;
  report.nodes[0].ip = H;
  report.nearest = H;
  report.lobby.servers[0].host = H;
  const P = await openPage({ status: status({ components: netComps() }), answers: { game_net_check: { value: report } } });
  const { page } = P;
  try {
    await openTab(page);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
    assert.match(await page.textContent('#gnList'), /<img src=x/);
    await page.click('#gnFwdOn');
    await settle(page);
    assert.deepEqual((await P.calls('set_component')).map((c) => c.args), [{ id: 'zelgo_fwd', on: true }]);
    assert.equal(await page.textContent('#toast'), 'Forwarding servers are on - they work from the next game start.');
  } finally { await P.close(); }
});

test('place names of the maker\'s nodes follow the page\'s language; other names and addresses stay', async () => {
  const P = await openPage({ status: status({ components: netComps(), lang: 'ru' }), answers: { game_net_check: { value: gnReport() } } });
  const { page } = P;
  try {
    await openTab(page);
    const names = await page.evaluate(() => [...document.querySelectorAll('#gnList .gn-b:nth-child(2) .net-p')].map((e) => e.textContent));
    assert.deepEqual(names, ['Польша', 'Германия', 'Москва', 'Riga']);
    assert.deepEqual(await page.evaluate(() => [gnName({ ip: '1.2.3.4', name: '' }), gnName({ ip: '1.2.3.4', name: 'Moscow 2' })]), ['1.2.3.4', 'Москва 2']);
  } finally { await P.close(); }
});
