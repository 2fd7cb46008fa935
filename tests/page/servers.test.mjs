// The Relic check after start-up with the forwarding offer in the header (its month key and conditions), the
// reason texts, turning forwarding on, and Settings -> Servers (groups, rows, the mirror in use, the check
// button, the extra-mirror field).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status, compStatus } from './support/fixtures.mjs';
import { relic, netComps } from './support/netcheck.mjs';

after(closeServer);

const H = '<img src=x id=pwn onerror="window.__pwned=1"><b id=bold>x</b>';

const offer = (page) => page.evaluate(() => {
  const b = document.getElementById('fwdBanner');
  return {
    shown: !b.classList.contains('hidden'),
    text: document.getElementById('fwdText').textContent,
    title: b.title,
    on: (document.getElementById('fwdBtn').getAttribute('aria-disabled') === 'true' ? 'disabled:' : '') + document.getElementById('fwdBtn').textContent,
    later: document.getElementById('fwdLater').textContent,
  };
});

const SLOW = relic({ closed: 0, median_ms: 240, relays_ms: [240, 230, 250], problem: true, why: 'Relic answers in 240 ms' });
const OFFER_TEXT = 'Your connection to Relic\'s game servers has trouble (Relic answers in 240 ms). Our forwarding servers can carry your games to Relic.';

test('the Relic check runs 8 s after start-up and offers forwarding on a problem', async () => {
  const P = await openPage({ status: status({ components: netComps() }), answers: { relic_probe: { value: SLOW } } });
  const { page } = P;
  try {
    await page.clock.runFor(7900);
    await settle(page);
    assert.equal((await P.calls('relic_probe')).length, 0);
    await page.clock.runFor(200);
    await settle(page);
    assert.equal((await P.calls('relic_probe')).length, 1);
    assert.deepEqual(await offer(page), { shown: true, text: OFFER_TEXT, title: OFFER_TEXT, on: 'Turn on forwarding', later: 'Not now' });
    // Once per run.
    await page.clock.runFor(60000);
    await settle(page);
    assert.equal((await P.calls('relic_probe')).length, 1);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('the offer shows only with a problem, zelgo_fwd listed and off, not dismissed this month, not from the game folder', async () => {
  const P = await openPage({ status: status({ components: netComps() }) });
  const { page } = P;
  const draw = (st, fwd) => page.evaluate(([s, f]) => { S = s; FWD = f; render(); }, [st, fwd]);
  try {
    const cases = [
      ['a problem, forwarding off', status({ components: netComps() }), SLOW, true],
      ['no problem', status({ components: netComps() }), relic(), false],
      ['forwarding already on', status({ components: netComps({ zelgo_fwd: true }) }), SLOW, false],
      ['no zelgo_fwd in the catalogue', status({ components: netComps({ zelgo_fwd: null }) }), SLOW, false],
      ['from inside the game folder', status({ components: netComps(), in_game_dir: true }), SLOW, false],
      ['dismissed in June', status({ components: netComps(), dismissed: ['fwdoffer:2025-06'] }), SLOW, false],
      ['dismissed last month only', status({ components: netComps(), dismissed: ['fwdoffer:2025-05'] }), SLOW, true],
      ['the check was skipped', status({ components: netComps() }), { problem: false, skipped: 'game' }, false],
      ['the check was refused', status({ components: netComps() }), null, false],
    ];
    for (const [name, st, fwd, shown] of cases) {
      await draw(st, fwd);
      assert.equal((await offer(page)).shown, shown, name);
    }
    // Locked while an update or the game runs.
    await draw(status({ components: netComps(), busy: true }), SLOW);
    assert.equal((await offer(page)).on, 'disabled:Turn on forwarding');
    await draw(status({ components: netComps(), game_running: true }), SLOW);
    assert.equal((await offer(page)).on, 'disabled:Turn on forwarding');
  } finally { await P.close(); }
});

test('"Not now" hides the offer until the month changes in UTC; a new problem in July shows it again', async () => {
  const P = await openPage({ status: status({ components: netComps() }), answers: { relic_probe: { value: SLOW } } });
  const { page } = P;
  try {
    await page.evaluate(() => relicProbe());
    await settle(page);
    assert.equal((await offer(page)).shown, true);
    await page.click('#fwdLater');
    await settle(page);
    const calls = (await P.calls()).filter((c) => c.cmd !== 'set_tray_labels').slice(-2);
    assert.deepEqual(calls, [{ cmd: 'set_setting', args: { key: 'dismiss', value: 'fwdoffer:2025-06' } }, { cmd: 'get_status', args: {} }]);
    assert.equal((await offer(page)).shown, false);
    // Another check in June: still hidden (the key is in the settings).
    await page.evaluate(() => relicProbe());
    await settle(page);
    assert.equal((await offer(page)).shown, false);
    // July in UTC.
    await page.clock.setSystemTime(new Date('2025-07-01T00:00:05Z'));
    await page.evaluate(() => relicProbe());
    await settle(page);
    assert.equal((await offer(page)).shown, true);
  } finally { await P.close(); }

  // A restart in June with the key saved shows nothing.
  const Q = await openPage({ status: status({ components: netComps(), dismissed: ['fwdoffer:2025-06'] }), answers: { relic_probe: { value: SLOW } } });
  try {
    await Q.page.clock.runFor(8100);
    await settle(Q.page);
    assert.equal((await offer(Q.page)).shown, false);
  } finally { await Q.close(); }
});

test('relicWhy: closed ports first, then the stream, a slow answer, the old bridge, else the check\'s own text', async () => {
  const P = await openPage({ status: status() });
  try {
    const cases = [
      [null, ''],
      [{ closed: 1, relays: ['a', 'b', 'c'], stream_ok: false, median_ms: 500, old_bridge: true }, '1 of 3 Relic game server ports do not answer'],
      [{ closed: 2, relays_ms: [-1, -1] }, '2 of 2 Relic game server ports do not answer'],
      [{ closed: 1 }, '1 of 3 Relic game server ports do not answer'],
      [{ closed: 0, stream_ok: false, stream_kb: 33, median_ms: 500, old_bridge: true }, 'the stream to Relic stopped at 33 KB'],
      [{ closed: 0, stream_ok: false }, 'the stream to Relic stopped at 0 KB'],
      [{ closed: 0, stream_ok: true, median_ms: 201, old_bridge: true }, 'Relic answers in 201 ms'],
      [{ closed: 0, stream_ok: true, median_ms: 200, old_bridge: true }, 'your earlier setting sent every game through our server'],
      [{ problem: false, why: 'socket failed' }, 'socket failed'],
      [{ problem: false, why: H }, H],
    ];
    const got = await P.page.evaluate((list) => list.map(([r]) => relicWhy(r)), cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
    // In the page's language.
    await P.page.evaluate(() => { S.lang = 'de'; render(); });
    assert.equal(await P.page.evaluate(() => relicWhy({ closed: 0, stream_ok: true, median_ms: 300 })), 'Relic antwortet in 300 ms');
  } finally { await P.close(); }
});

test('"Turn on forwarding" switches the add-on on, updates the add-ons when the mod is installed, and says so', async () => {
  const P = await openPage({ status: status({ components: netComps() }), answers: { relic_probe: { value: SLOW } } });
  const { page } = P;
  try {
    await page.evaluate(() => relicProbe());
    await settle(page);
    await page.click('#fwdBtn');
    await settle(page);
    const calls = (await P.calls()).filter((c) => ['set_component', 'start_update', 'get_status'].includes(c.cmd)).slice(-3);
    assert.deepEqual(calls, [
      { cmd: 'set_component', args: { id: 'zelgo_fwd', on: true } },
      { cmd: 'start_update', args: { repair: false, componentsOnly: true } },
      { cmd: 'get_status', args: {} },
    ]);
    assert.equal(await page.textContent('#toast'), 'Forwarding servers are on - they work from the next game start.');
    assert.equal(await page.evaluate(() => FWD), null);
    assert.equal((await offer(page)).shown, false);
  } finally { await P.close(); }

  // Without an installed mod there is nothing to update; a refusal is shown as an error.
  const Q = await openPage({ status: status({ components: netComps(), installed_version: '' }),
    answers: { relic_probe: { value: SLOW }, set_component: { reject: 'the game is running: close it to change add-ons or update' } } });
  try {
    await Q.page.evaluate(() => relicProbe());
    await settle(Q.page);
    await Q.page.click('#fwdBtn');
    await settle(Q.page);
    assert.equal((await Q.calls('start_update')).length, 0);
    assert.equal(await Q.page.textContent('#toast'), 'the game is running: close it to change add-ons or update');
    assert.equal(await Q.page.getAttribute('#toast', 'class'), 'toast err');
  } finally { await Q.close(); }
});

test('a Relic check skipped for the running game runs again 20 s after the game ends', async () => {
  const P = await openPage({ status: status({ components: netComps() }),
    answers: { relic_probe: [{ value: { problem: false, skipped: 'game' } }, { value: SLOW }] } });
  const { page } = P;
  try {
    await page.clock.runFor(8100);
    await settle(page);
    assert.equal((await offer(page)).shown, false);
    assert.equal(await page.evaluate(() => FWD_LAST), null);
    await P.emit('game_running', false);
    await settle(page);
    await page.clock.runFor(20100);
    await settle(page);
    assert.equal((await P.calls('relic_probe')).length, 2);
    assert.equal((await offer(page)).shown, true);
  } finally { await P.close(); }
});

// ---- Settings -> Servers ----

const probe = (base, ms, err = '') => ({ base, err, ms });
const NET = {
  data: { checked: true, list: [probe('https://pub-abc.r2.dev/vorna/', 41), probe('https://m2.vorna.test/', 87), probe('https://m3.vorna.test', null, 'timed out')] },
  api: { checked: true, list: [probe('https://api.vorna.test', 55)] },
};

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#netList .net-g')].map((g) => ({
  head: g.querySelector('.net-gh').textContent,
  rows: [...g.querySelectorAll('.net-r')].map((r) => [r.className, ...[...r.children].slice(1).map((c) => c.textContent)].join(' | ')),
})));

test('Servers: two groups in reach order, the first answering mirror in use, the note by what was checked', async () => {
  const P = await openPage({ status: status(), answers: { net_status: { value: NET } } });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="settings"]');
    await page.click('.set-tab[data-set="setNet"]');
    assert.deepEqual(await rows(page), [
      { head: 'Files (Vorna and add-on updates)', rows: [
        'net-r ok | Cloudflare (storage) | pub-abc.r2.dev | 41 ms | in use',
        'net-r ok | m2.vorna.test | m2.vorna.test | 87 ms | ',
        'net-r off | m3.vorna.test | m3.vorna.test | no answer | ',
      ] },
      { head: 'Chat, Online, rooms, launcher updates', rows: ['net-r ok | api.vorna.test | api.vorna.test | 55 ms | in use'] },
    ]);
    assert.equal(await page.textContent('#netNote'), 'Checked at the start; again when a server stops answering. No ping - one small download from each.');

    const cases = [
      // An empty mirror list leaves its group out.
      [{ data: { checked: false, list: [] }, api: NET.api }, ['Chat, Online, rooms, launcher updates'], 'The order of the last start; this one is being checked.'],
      // A first mirror that failed marks none as in use.
      [{ data: { checked: true, list: [probe('http://m.test/x', null, 'lost'), probe('http://n.test', 5)] }, api: { checked: false, list: [] } },
        ['Files (Vorna and add-on updates)'], 'The order of the last start; this one is being checked.'],
    ];
    for (const [payload, heads, note] of cases) {
      await P.emit('net_rank', payload);
      await settle(page);
      assert.deepEqual((await rows(page)).map((g) => g.head), heads);
      assert.equal(await page.textContent('#netNote'), note);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('#netList .net-c').length), 0);
    // Both empty: the waiting note.
    await P.emit('net_rank', { data: { checked: false, list: [] }, api: { checked: false, list: [] } });
    await settle(page);
    assert.equal(await page.textContent('#netList'), 'Checking our servers…');
    // Hosts from outside are text, never markup.
    await P.emit('net_rank', { data: { checked: true, list: [probe('https://' + H + '/', 3)] }, api: { checked: true, list: [] } });
    await settle(page);
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('Servers: "Check again" is locked while its call runs, says so, and draws the answer; a refusal is shown', async () => {
  const P = await openPage({ status: status(), answers: { net_status: { value: NET }, net_check: { hang: true } } });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="settings"]');
    await page.click('.set-tab[data-set="setNet"]');
    await page.click('#netCheck');
    await settle(page);
    assert.equal(await page.isDisabled('#netCheck'), true);
    assert.equal(await page.textContent('#netNote'), 'Checking…');
    // A ranking event while the call is awaited redraws the list but keeps the lock and the note.
    await P.emit('net_rank', { data: NET.data, api: { checked: true, list: [probe('https://api2.vorna.test', 9)] } });
    await settle(page);
    assert.equal(await page.isDisabled('#netCheck'), true);
    assert.equal(await page.textContent('#netNote'), 'Checking…');
    assert.match(await page.textContent('#netList'), /api2\.vorna\.test/);
  } finally { await P.close(); }

  const Q = await openPage({ status: status(), answers: { net_status: { value: NET },
    net_check: [{ value: { data: NET.data, api: { checked: true, list: [probe('https://api3.vorna.test', 7)] } } }, { reject: 'boom' }] } });
  try {
    await Q.page.click('header .tab[data-view="settings"]');
    await Q.page.click('.set-tab[data-set="setNet"]');
    await Q.page.click('#netCheck');
    await settle(Q.page);
    assert.equal(await Q.page.isDisabled('#netCheck'), false);
    assert.match(await Q.page.textContent('#netList'), /api3\.vorna\.test/);
    await Q.page.click('#netCheck');
    await settle(Q.page);
    assert.equal(await Q.page.textContent('#toast'), 'boom');
    assert.equal(await Q.page.isDisabled('#netCheck'), false);
  } finally { await Q.close(); }
});

test('Servers: the extra mirror is saved trimmed, then the catalogue is read again', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="settings"]');
    await page.click('.set-tab[data-set="setNet"]');
    await page.fill('#mirror', '  https://mirror.example.test/vorna/  ');
    await page.click('#saveMirror');
    await settle(page);
    const calls = (await P.calls()).filter((c) => c.cmd !== 'set_tray_labels').slice(-2);
    assert.deepEqual(calls, [
      { cmd: 'set_setting', args: { key: 'extra_mirror', value: 'https://mirror.example.test/vorna/' } },
      { cmd: 'refresh', args: {} },
    ]);
    assert.equal(await page.inputValue('#mirror'), 'https://mirror.example.test/vorna/');
  } finally { await P.close(); }
});
