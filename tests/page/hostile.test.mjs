// Markup in every outside text renders as text: the status, the catalogue, events and refusals.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot } from './support/browser.mjs';
import { status, catalogue, comp, compStatus } from './support/fixtures.mjs';

after(closeServer);

const H = (tag) => `<img src=x id=pwn-${tag} onerror="window.__pwned='${tag}'"><b id=b-${tag}>${tag}</b>"'&amp;`;
// The same as a web address (no white space), which may be opened: markup in it stays text too.
const HU = (tag) => `https://x.test/"'><img/src=x/id=pwn-${tag}/onerror=window.__pwned='${tag}'>&amp;`;

function hostileStatus(over = {}) {
  const cfg = catalogue({
    channels: [{ archive: false, badge: H('badge'), default: true, description: H('desc'), id: 'stable', name: H('chan'), version: H('ver') }],
    components: [comp('zelgo', H('comp'), '1', [{ id: H('opt'), choices: [{ value: H('val') }] }])],
    launch: { [H('os')]: { hint: H('hint') } },
  });
  return status({
    config: cfg, os: H('os'), installed_version: H('ver'), installed_channel: 'stable', last_error: '',
    game_dir: H('dir'), extra_mirror: H('mirror'), launcher_version: H('lv'),
    components: [compStatus('zelgo', H('comp'), '1', '1')], ...over,
  });
}

async function noMarkup(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned || null,
    injected: [...document.querySelectorAll('[id^="pwn-"],[id^="b-"]')].map((e) => e.id),
  }));
}

test('hostile status and catalogue texts show as text in the footer, settings and header', async () => {
  const P = await openPage({ status: hostileStatus() });
  const { page } = P;
  try {
    assert.equal(await page.textContent('#statusText'), `Vorna ${H('chan')} is ready`);
    assert.equal(await page.textContent('#statusMeta'), `${H('hint')} · ${H('dir')}`);
    assert.equal(await page.textContent('#gameDir'), H('dir'));
    assert.equal(await page.textContent('#about'), `Vorna Launcher ${H('lv')} · ${H('os')}`);
    assert.equal(await page.textContent('#hdrVer'), 'v' + H('lv'));
    assert.equal(await page.inputValue('#mirror'), H('mirror'));

    // The last error, then a change report naming hostile add-ons.
    await P.setStatus(hostileStatus({ last_error: H('err') }));
    await page.evaluate(() => reload());
    assert.equal(await page.textContent('#statusText'), H('err'));
    const fresh = hostileStatus();
    fresh.config.components = [comp(H('id'), H('new'), '2', [])];
    await P.answer('refresh', { status: fresh });
    await page.evaluate(() => refresh());
    assert.equal(await page.textContent('#addonCheckNote'),
      `Add-ons changed: 2 - marked below · removed: ${H('comp')}`);
    assert.equal(await page.textContent('#toast'), `Add-ons changed: 2 - marked below · removed: ${H('comp')}`);
    assert.deepEqual(await noMarkup(page), { pwned: null, injected: [] });
  } finally { await P.close(); }
});

test('hostile event payloads and refusal texts show as text', async () => {
  const P = await openPage({ status: hostileStatus({ installed_version: '' }), answers: {
    switch_to: [{ value: null }, { reject: H('refusal') }],
    play: { value: { loader: false, off: [H('off')] } },
  } });
  const { page } = P;
  try {
    await page.click('#play');  // Install
    await settle(page);
    assert.equal(await page.textContent('#statusText'), `Switching to ${H('chan')}…`);
    await P.emit('net', 'start');
    await P.emit('net', `try\t${H('host')}\t1\t2`);
    assert.equal(await page.textContent('#statusText'), `Mirror 1/2: ${H('host')}…`);
    await P.emit('net', `fail\t${H('host2')}\tx`);
    assert.equal(await page.textContent('#statusText'), `${H('host2')} is not responding, trying the next one…`);
    await P.emit('net', `wait\t${H('host3')}\t${H('secs')}`);
    assert.equal(await page.textContent('#statusText'), `${H('host3')} is busy, trying again in ${H('secs')} s`);
    await P.emit('net', `resume\t${H('host4')}\t${H('bytes')}`);
    assert.equal(await page.textContent('#statusText'), `the connection to ${H('host4')} broke, going on from 0 B`);
    await P.emit('progress', { phase: 'download', file: `a/${H('file')}`, bytes_done: 1, bytes_total: 2, downloaded: 1, reused: 0, from_cache: 0, mirror: H('m') });
    // Only the part after the last "/" is shown, and as text.
    assert.equal(await page.textContent('#statusText'), `Updating ${H('file').split('/').pop()} 50%`);
    await P.emit('progress', { phase: 'download', file: '<img src=x id=pwn-f2 onerror="window.__pwned=2">', bytes_done: 1, bytes_total: 2, downloaded: 1, reused: 0, from_cache: 0, mirror: H('m') });
    assert.equal(await page.textContent('#statusText'), 'Updating <img src=x id=pwn-f2 onerror="window.__pwned=2"> 50%');
    assert.match(await page.textContent('#statusMeta'), /mirror <img src=x id=pwn-m/);
    await P.emit('update_done', { ok: false, error: H('upd'), cancelled: false });
    await settle(page);
    assert.equal(await page.textContent('#toast'), H('upd'));
    await page.evaluate(() => switchTo('stable'));
    assert.equal(await page.textContent('#toast'), H('refusal'));
    await P.setStatus(hostileStatus());
    await page.evaluate(() => doPlay(true));
    assert.equal(await page.textContent('#toast'), `Starting the game… Turned off before the start (add-ons that are off in the launcher, hand-installed copies): ${H('off')}.`);
    await screenshot(page, 'hostile');
    assert.deepEqual(await noMarkup(page), { pwned: null, injected: [] });
    assert.deepEqual(P.problems.filter((p) => !/ERR_|Failed to load/.test(p)), []);
  } finally { await P.close(); }
});

test('hostile news, events, announcements, links, channels, offers and add-on texts show as text', async () => {
  const T0 = Date.UTC(2025, 5, 1, 12);
  const cfg = catalogue({
    news: [{ date: H('date'), title: H('post'), text: H('text'), url: `https://x.test/"'><img src=x id=pwn-url>` }],
    announcements: [{ id: H('annid'), style: H('style'), url: HU('annurl'), text: H('ann'), until: null }],
    events: [{ id: 'e', title: H('ev'), start: new Date(T0 + 3600e3).toISOString(), place: H('place'), url: HU('evurl') },
      { id: 'f', title: H('ev2'), start: new Date(T0 + 7200e3).toISOString(), info: [H('info')] }],
    links: [{ url: HU('link'), title: H('linktitle') }],
    channels: [{ archive: false, badge: H('badge'), default: true, description: H('desc'), id: 'stable', name: H('chan'), version: '1.3.16' },
      { archive: true, badge: null, default: false, description: null, id: H('cid'), name: H('old'), version: H('ver') }],
    update_text: H('offer') + ' {name}',
    game: { requirements: H('req'), store_url: H('store') },
  });
  const opts = [{ id: H('oid'), name: H('oname'), group: H('group'), on: true, value: H('val'),
    choices: [{ value: H('val'), name: H('choice') }, { value: 'plain', name: null }] }];
  const comps = [{ ...compStatus('zelgo', H('comp'), '1', '1'), description: H('cdesc'), conflicts: [H('conf')], options: opts, home: true }];
  const P = await openPage({ status: status({
    config: cfg, components: comps, installed_version: '1.3.15', costs: { [H('ver')]: 5 },
    release_news: [{ date: '2025-05-01', ts: H('ts'), title: H('rel'), version: '', kind: 'patches', items: [H('item')], items_ru: [] }],
  }), answers: { start_update: { reject: 'not now' } } });
  const { page } = P;
  try {
    assert.deepEqual(await page.$$eval('#news .n-title', (e) => e.map((x) => x.textContent)), [H('post'), H('rel')]);
    assert.equal(await page.textContent('#news li'), H('item'));
    assert.equal(await page.getAttribute('#announcements .ann', 'class'), 'ann link');
    assert.equal(await page.textContent('#announcements .ann-text'), H('ann'));
    assert.equal(await page.getAttribute('#evBox .ev-title', 'title'), H('ev'));
    assert.equal(await page.textContent('#footLinks button'), H('linktitle'));
    assert.equal(await page.getAttribute('#footLinks button', 'title'), HU('link'));
    assert.equal(await page.textContent('#updText b'), `${H('offer')} ${H('chan')}`);
    assert.equal(await page.textContent('#components .a-name'), H('comp'));
    assert.equal(await page.inputValue('#components select'), H('val'));
    await page.click('#components .a-info');
    assert.equal(await page.textContent('#pop .pop-name'), H('comp'));
    await page.click('#verBtn');
    assert.deepEqual(await page.$$eval('#verList .vr-name', (e) => e.map((x) => x.textContent)), [H('chan'), H('old')]);
    await page.click('header .tab[data-view="addons"]');
    assert.equal(await page.textContent('#allCompList .opt-gh'), H('group'));
    await page.selectOption('#allCompList select', 'plain');
    await page.selectOption('#allCompList select', H('val'));
    await settle(page);
    assert.deepEqual((await P.calls('set_comp_value')).map((c) => c.args.value), ['plain', H('val')]);
    await page.click('header .tab[data-view="home"]');
    // The setup guide with hostile requirements.
    await P.setStatus(status({ config: cfg, game_found: false, steam_found: false }));
    await page.evaluate(() => reload());
    assert.equal(await page.textContent('#setup p'), H('req'));
    await page.click('#getGame');
    assert.equal((await P.calls('open_url')).pop().args.url, H('store'));
    await screenshot(page, 'hostile-home');
    assert.deepEqual(await noMarkup(page), { pwned: null, injected: [] });
    assert.deepEqual(P.problems.filter((p) => !/ERR_|Failed to load/.test(p)), []);
  } finally { await P.close(); }
});

// Where a piece of a text lies on screen: the left edge of `part` within the first text node under `sel` that holds it.
function leftOf(sel, part) {
  const walk = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const at = n.textContent.indexOf(part);
    if (at < 0) continue;
    const r = document.createRange();
    r.setStart(n, at);
    r.setEnd(n, at + part.length);
    return Math.min(...[...r.getClientRects()].map((x) => x.left));
  }
  return null;
}

test('a right-to-left override stays inside its own text; control characters are not drawn', async () => {
  const RLO = '\u202e';
  const cfg = catalogue({
    channels: [{ archive: false, badge: null, default: true, description: null, id: 'stable', name: `Vorna ${RLO}abc`, version: '1.3.16' }],
    launch: { windows: { hint: `${RLO}hint` } },
    news: [{ date: '2025-05-30', title: `Bell\x07 and\x1b[31m escape\x85 here\x9f`, text: 'line one\r\nline two\tafter a tab\x00', url: null }],
  });
  const P = await openPage({ status: status({ config: cfg, game_dir: 'C:\\Games\\DoW2', installed_version: '1.3.16', last_error: '',
    launcher_update: { version: `${RLO}1.4.12`, text: null, url: 'https://dl.test/launcher' } }), answers: {
    rooms_live: { value: { rooms: [{ id: 1, name: 'Room', mode: '1v1', game: 'vorna', map: '2p_x', map_title: `${RLO}evil`, players: [{ name: 'Ann' }] }], host: '' } },
  } });
  const { page } = P;
  try {
    await page.evaluate(`window.leftOf = ${leftOf}`);
    // The name set into the status sentence, the launch hint beside the folder, the version in the banner: the page's
    // own words after them read on from left to right.
    const order = await page.evaluate(() => ({
      status: [leftOf('#statusText', 'abc'), leftOf('#statusText', 'ready')],
      meta: [leftOf('#statusMeta', 'hint'), leftOf('#statusMeta', 'DoW2')],
      banner: [leftOf('#launcherText', '1.4.12'), leftOf('#launcherText', 'available')],
    }));
    for (const [where, [before, after]] of Object.entries(order)) assert.ok(before !== null && after !== null && before < after, `${where}: ${before} < ${after}`);
    await page.click('header .tab[data-view="rooms"]');
    await settle(page);
    const map = await page.evaluate(() => [leftOf('#roomsList .rmap', 'evil'), leftOf('#roomsList .rmap', '1/2')]);
    assert.ok(map[0] < map[1], 'the lobby count stays after the map: ' + map);
    // Every element that holds an outside text is isolated in its own direction.
    const loose = await page.evaluate(() => ['#statusText', '#statusMeta', '#launcherText', '#roomsList .rmap', '#roomsList .rn', '#news .n-title', '#news .n-text']
      .filter((s) => document.querySelector(s) && !['plaintext', 'isolate'].includes(getComputedStyle(document.querySelector(s)).unicodeBidi)));
    assert.deepEqual(loose, []);
    await page.click('header .tab[data-view="home"]');
    // Control characters: none drawn anywhere, line breaks kept in a multi-line text, a tab as a space.
    await page.evaluate(() => toast('refused\x08 here\x7f', true));
    const drawn = await page.evaluate(() => ({
      title: document.querySelector('#news .n-title').textContent, text: document.querySelector('#news .n-text').textContent,
      toast: document.getElementById('toast').textContent,
      controls: [...document.body.innerText.matchAll(/[\x00-\x09\x0b-\x1f\x7f-\x9f]/g)].map((m) => m[0].charCodeAt(0)),
    }));
    assert.deepEqual(drawn, { title: 'Bell and[31m escape here', text: 'line one\nline two after a tab', toast: 'refused here', controls: [] });
    await screenshot(page, 'hostile-direction');
    assert.deepEqual(P.problems.filter((p) => !/ERR_|Failed to load/.test(p)), []);
  } finally { await P.close(); }
});
