// The add-on rows: the pinned ones on the home view, the Add-ons view, options, the popover, the switch.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status, catalogue, comp, compStatus } from './support/fixtures.mjs';

after(closeServer);

async function show(P, over) {
  await P.setStatus(status(over));
  await P.page.evaluate(() => reload());
}
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
const cs = (id, over = {}) => ({ ...compStatus(id, id, '1.0', '1.0'), ...over });
const choice = (value, name = null) => ({ name, value });
const opt = (id, over = {}) => ({ choices: [], group: null, id, name: null, on: false, value: '', ...over });

test('compCat, verNum, compVer and compShown', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    const run = (fn, cases) => page.evaluate(([f, c]) => c.map((x) => window[f](x)), [fn, cases]);
    const cats = [
      [{ id: 'zelgo_r2', category: '' }, 'network'], [{ id: 'pikendrell_off', category: '' }, 'interface'],
      [{ id: 'dazmot', category: 'network' }, 'network'], [{ id: 'wembrokai', category: 'experiment' }, 'experiment'],
      [{ id: 'yastrel', category: 'weird' }, 'gameplay'], [{ id: 'x', category: 'weird' }, 'other'],
      [{ id: 'yastrel_r', category: '' }, 'other'], [{ id: 'constructor', category: '' }, 'other'], [{ id: 'gorrashen_r10' }, 'interface'],
    ];
    assert.deepEqual(await run('compCat', cats.map((c) => c[0])), cats.map((c) => c[1]));
    const vers = [['pikendrell-0.10.1', '0.10.1'], ['Zelgo_R-2.0', '2.0'], ['1.2.0', '1.2.0'], ['beta-x', 'beta-x'], ['a-b-1', 'a-b-1'], ['', '']];
    assert.deepEqual(await run('verNum', vers.map((v) => v[0])), vers.map((v) => v[1]));
    const cv = [
      [{ installed: 'pik-0.9.0', latest: 'pik-0.10.1' }, 'Version 0.9.0, version 0.10.1 comes with the next update'],
      [{ installed: '1.0', latest: '1.0' }, 'Version 1.0'], [{ installed: '1.0', latest: '' }, 'Version 1.0'],
      [{ installed: '', latest: 'z-1.0' }, 'Version 1.0'], [{ installed: null, latest: '' }, ''],
    ];
    assert.deepEqual(await run('compVer', cv.map((c) => c[0])), cv.map((c) => c[1]));
    const sh = [['0.3.0-off', false], ['OFF', false], ['x-Off', false], ['0.3.0', true], ['offline', true], ['', true]];
    assert.deepEqual(await run('compShown', sh.map((x) => ({ latest: x[0] }))), sh.map((x) => x[1]));
  } finally { await P.close(); }
});

test('home rows: the pinned add-ons, else zelgo alone, else no panel; withdrawn add-ons nowhere', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    for (const [name, comps, home, all] of [
      ['pinned ones', [cs('a', { home: true }), cs('zelgo', { home: false }), cs('b', { home: true })], ['a', 'b'], ['zelgo', 'a', 'b']],
      ['nothing pinned: zelgo', [cs('a', { home: false }), cs('zelgo', { home: false })], ['zelgo'], ['zelgo', 'a']],
      ['nothing pinned, no zelgo', [cs('a', { home: false })], null, ['a']],
      ['a withdrawn add-on', [cs('a', { home: true }), cs('w', { home: true, latest: '0.3.0-off' })], ['a'], ['a']],
    ]) {
      await show(P, { components: comps });
      assert.equal(await hidden(page, 'compBox'), home === null, name);
      if (home) assert.deepEqual(await texts(page, '#components .a-name'), home, name);
      assert.deepEqual(await texts(page, '#allCompList .a-name'), all, name);
    }
    // The "All" link shows the Add-ons view.
    await show(P, { components: [cs('zelgo')] });
    await page.click('#allComps');
    assert.equal(await hidden(page, 'addons'), false);
  } finally { await P.close(); }
});

test('Add-ons view: groups in order with counts, folding remembered in local storage (or for the run only)', async () => {
  const comps = [
    cs('pikendrell'), cs('zelgo'), cs('ulvastin', { enabled: false }), cs('kimbraxo_r2'), cs('wembrokai', { enabled: false }),
    cs('mystery'), cs('gone', { latest: '2-off', category: 'network' }), cs('lab', { category: 'experiment', enabled: false }),
  ];
  const P = await openPage({ status: status({ components: comps }) });
  const { page } = P;
  try {
    const heads = () => page.$$eval('#allCompList .cat-h', (hs) => hs.map((h) => [h.querySelector('.cat-name').textContent, h.querySelector('.cat-n').textContent, h.getAttribute('aria-expanded')]));
    assert.deepEqual(await heads(), [
      ['Network and automatch', '2 / 4', 'true'], ['Interface', '1 / 1', 'true'], ['Experiments', '0 / 1', 'true'], ['Other', '1 / 1', 'true'],
    ]);
    assert.deepEqual(await page.$$eval('#allCompList .cards', (cs) => cs.map((c) => c.querySelectorAll('.addon').length)), [4, 1, 1, 1]);
    await page.click('header .tab[data-view="addons"]');
    await page.click('#allCompList .cat-h[data-cat="network"]');
    assert.deepEqual((await heads())[0], ['Network and automatch', '2 / 4', 'false']);
    assert.deepEqual(await page.$$eval('#allCompList .cards', (cs) => cs.map((c) => c.querySelectorAll('.addon').length)), [1, 1, 1]);
    assert.equal(await page.evaluate(() => localStorage.getItem('compShut')), '["network"]');
    // What storage holds at start is what is folded.
    await page.evaluate(() => { localStorage.setItem('compShut', '["interface","nonsense",3]'); compShutLoad(); render(); });
    assert.deepEqual((await heads()).map((h) => h[2]), ['true', 'false', 'true', 'true']);
    // Without storage, folding still works for the run.
    await page.evaluate(() => Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } }));
    await page.click('#allCompList .cat-h[data-cat="other"]');
    assert.deepEqual((await heads()).map((h) => h[2]), ['true', 'false', 'true', 'false']);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('cards: name with its small part, chips, description, version line, conflict mark and note', async () => {
  const comps = [
    cs('zelgo', { name: { en: 'Night mode (beta)' }, description: 'Darker maps', installed: 'zelgo-1.1.0', latest: 'zelgo-1.2.0', conflicts: ['Vorna_DLLs/Zelgo.dll'] }),
    cs('pikendrell', { name: 'A (b (c))', enabled: false, conflicts: ['x.dll'], installed: '' }),
    cs('yastrel', { name: null }),
  ];
  const P = await openPage({ status: status({ components: comps }) });
  const { page } = P;
  try {
    await page.evaluate(() => { COMP_CHG.zelgo = 'new'; COMP_CHG.pikendrell = 'opts'; COMP_CHG.yastrel = 'ver'; render(); });
    const cards = await page.$$eval('#allCompList .addon', (as) => as.map((a) => ({
      name: a.querySelector('.a-name').innerHTML, title: a.querySelector('.a-name').title, off: a.classList.contains('off'),
      chip: a.querySelector('.chip')?.textContent ?? '', warn: a.querySelector('.a-warn')?.title ?? '',
      desc: a.querySelector('.a-desc')?.textContent ?? '', ver: a.querySelector('.a-ver').textContent,
      conf: a.querySelector('.a-conf')?.textContent ?? '', info: !!a.querySelector('.a-info'),
    })));
    const conflict = 'An old hand-installed copy is in the game folder (tarsel-patches) — it will be put aside and the launcher version installed';
    // In group order: network (zelgo), interface (pikendrell), gameplay (yastrel).
    assert.deepEqual(cards, [
      { name: 'Night mode <small>beta</small>', title: 'Night mode (beta)', off: false, chip: 'new', warn: conflict, desc: 'Darker maps',
        ver: 'Version 1.1.0, version 1.2.0 comes with the next update · takes effect the next time the game starts', conf: conflict, info: false },
      { name: 'A (b (c))', title: 'A (b (c))', off: true, chip: 'settings changed', warn: '', desc: '', ver: 'Version 1.0 · takes effect the next time the game starts', conf: '', info: false },
      { name: 'yastrel', title: 'yastrel', off: false, chip: 'updated', warn: '', desc: '', ver: 'Version 1.0 · takes effect the next time the game starts', conf: '', info: false },
    ]);
    // The home row has no chips, no description, but the "?" and the mark.
    const home = await page.$eval('#components .addon', (a) => [a.querySelector('.chip'), a.querySelector('.a-desc'), !!a.querySelector('.a-info'), !!a.querySelector('.a-warn')]);
    assert.deepEqual(home, [null, null, true, true]);
    assert.equal(await page.getAttribute('#components .a-info', 'aria-label'), 'About: Night mode (beta)');
  } finally { await P.close(); }
});

test('options: lists and ticks, grouped blocks, only while on, locked while busy; each change saved and read back', async () => {
  const options = [
    opt('mode', { name: 'Mode', group: { en: 'Net' }, choices: [choice('a', { en: 'Fast' }), choice('b')], value: 'b' }),
    opt('relay', { name: 'Relay', group: 'Net', on: true }),
    opt('plain', { name: null }),
    opt('far', { name: 'Far', group: 'Net' }),
  ];
  const on = status({ components: [cs('zelgo', { options }), cs('pikendrell', { options, enabled: false, installed: '' })] });
  const P = await openPage({ status: on });
  const { page } = P;
  try {
    const blocks = (root) => page.$$eval(`${root} .addon:not(.off) .a-opts > div`, (ds) => ds.map((d) => [
      d.className, d.querySelector('.opt-gh')?.textContent ?? '',
      [...d.querySelectorAll('select, input')].map((c) => c.tagName === 'SELECT' ? `${c.dataset.opt}=${c.value}:${[...c.options].map((o) => o.textContent).join('/')}` : `${c.dataset.opt}:${c.checked}`),
    ]).filter((b) => b[0] !== 'a-opts-h'));
    const want = [
      ['opt-group', 'Net', ['mode=b:Fast/b', 'relay:true']],
      ['opt-plain', '', ['plain:false']],
      ['opt-group', 'Net', ['far:false']],
    ];
    assert.deepEqual(await blocks('#allCompList'), want);
    assert.deepEqual(await blocks('#components'), want);
    assert.equal(await page.textContent('#allCompList .a-opts-h'), 'Settings');
    assert.equal(await page.$('#components .a-opts-h'), null);
    // The add-on that is off shows none of its options.
    assert.equal(await page.$$eval('#allCompList .addon.off .a-opts', (x) => x.length), 0);
    assert.deepEqual(await texts(page, '#allCompList .opt-plain span'), ['plain']);

    await page.click('header .tab[data-view="addons"]');
    const before = (await P.calls()).length;
    await page.click('#allCompList [data-opt="far"]');
    await settle(page);
    await page.selectOption('#allCompList select[data-opt="mode"]', 'a');
    await settle(page);
    assert.deepEqual((await P.calls()).slice(before).map((c) => [c.cmd, c.args]), [
      ['set_comp_option', { comp: 'zelgo', opt: 'far', on: true }], ['get_status', {}],
      ['set_comp_value', { comp: 'zelgo', opt: 'mode', value: 'a' }], ['get_status', {}],
    ]);
    await P.answer('set_comp_option', { reject: 'the game is running: close it to change add-ons or update' });
    await page.click('#allCompList [data-opt="relay"]');
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'the game is running: close it to change add-ons or update');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);

    await show(P, { busy: true, components: on.components });
    const states = await page.$$eval('#allCompList .addon:not(.off) select, #allCompList .addon:not(.off) .a-opts input, #allCompList input[role=switch]', (cs) => cs.map((c) => (c.disabled || c.getAttribute('aria-disabled') === 'true')));
    assert.ok(states.length === 6 && states.every(Boolean), JSON.stringify(states));
    // Each says why, on hover and when clicked; the click changes nothing.
    const why = 'Files are being updated — wait until that is done.';
    assert.deepEqual(await page.$$eval('#allCompList .addon:not(.off) select, #allCompList .addon:not(.off) .a-opts input, #allCompList input[role=switch]', (cs) => [...new Set(cs.map((c) => c.title))]), [why]);
    const calls = (await P.calls()).length;
    for (const sel of ['#allCompList input[role=switch]', '#allCompList .a-opts input[type=checkbox]']) {
      await page.evaluate(() => document.getElementById('toast').classList.add('hidden'));
      const was = await page.$eval(sel, (c) => c.checked);
      await page.click(sel, { force: true });
      await settle(page);
      assert.equal(await page.$eval(sel, (c) => c.checked), was, sel);
      assert.equal(await page.textContent('#toast'), why, sel);
    }
    assert.equal((await P.calls()).length, calls);
  } finally { await P.close(); }
});

test('popover: "?" opens it beside the panel, a second click closes, another "?" moves it; outside click, Escape and resize close', async () => {
  const comps = [
    cs('zelgo', { home: true, name: 'Zelgo', description: 'Netcode', conflicts: ['old.dll'] }),
    cs('pikendrell', { home: true, name: 'Pikendrell', description: null }),
  ];
  const P = await openPage({ status: status({ components: comps }) });
  const { page } = P;
  try {
    const state = () => page.evaluate(() => {
      const pop = document.getElementById('pop');
      return { open: !pop.classList.contains('hidden'), id: pop.dataset.id, marked: [...document.querySelectorAll('#components .a-info')].map((q) => q.classList.contains('on')) };
    });
    const q = (n) => `#components .addon:nth-child(${n}) .a-info`;
    await page.click(q(1));
    assert.deepEqual(await state(), { open: true, id: 'zelgo', marked: [true, false] });
    assert.deepEqual(await texts(page, '#pop > *'), ['Zelgo', 'Netcode', 'Version 1.0 · takes effect the next time the game starts',
      'An old hand-installed copy is in the game folder (tarsel-patches) — it will be put aside and the launcher version installed']);
    const geo = await page.evaluate(() => {
      const p = document.getElementById('pop').getBoundingClientRect();
      const panel = document.getElementById('compBox').getBoundingClientRect();
      return { right: p.right, left: p.left, top: p.top, bottom: p.bottom, panel: panel.left, h: innerHeight };
    });
    assert.ok(geo.right <= geo.panel - 7.5 && geo.left >= 8 && geo.top >= 8 && geo.bottom <= geo.h - 7.5, JSON.stringify(geo));

    await page.click(q(1));
    assert.deepEqual(await state(), { open: false, id: '', marked: [false, false] });
    await page.click(q(1));
    await page.click(q(2));
    assert.deepEqual(await state(), { open: true, id: 'pikendrell', marked: [false, true] });
    assert.deepEqual(await texts(page, '#pop > *'), ['Pikendrell', 'Version 1.0 · takes effect the next time the game starts']);
    await page.click('#pop');
    assert.equal((await state()).open, true);
    // A redraw keeps the mark on the shown add-on's "?".
    await page.evaluate(() => reload());
    assert.deepEqual((await state()).marked, [false, true]);
    await page.click('#news');
    assert.deepEqual(await state(), { open: false, id: '', marked: [false, false] });
    await page.click(q(2));
    await page.keyboard.press('Escape');
    assert.equal((await state()).open, false);
    await page.click(q(2));
    await page.setViewportSize({ width: 1000, height: 680 });
    await page.waitForFunction(() => document.getElementById('pop').classList.contains('hidden'));
  } finally { await P.close(); }
});

test('the switch: saved, read back, then the add-on update with the rows locked until it ends', async () => {
  const inStep = status({ components: [cs('zelgo'), cs('pikendrell')] });
  const switchedOff = status({ components: [cs('zelgo', { enabled: false }), cs('pikendrell')] });
  const P = await openPage({ status: inStep });
  const { page } = P;
  try {
    const sw = () => page.$$eval('#allCompList input[role=switch]', (ss) => ss.map((s) => [s.dataset.id, s.checked, s.disabled || s.getAttribute('aria-disabled') === 'true']));
    const before = (await P.calls()).length;
    // The native side saves the choice; the status read after it carries it.
    await P.setStatus(switchedOff);
    await page.click('header .tab[data-view="addons"]');
    await page.click('#allCompList input[data-id="zelgo"]');
    await settle(page);
    assert.deepEqual((await P.calls()).slice(before).map((c) => [c.cmd, c.args]), [
      ['set_component', { id: 'zelgo', on: false }], ['get_status', {}], ['start_update', { repair: false, componentsOnly: true }],
    ]);
    // Drawn from the status read after the change, and locked while the update runs.
    assert.deepEqual(await sw(), [['zelgo', false, true], ['pikendrell', true, true]]);
    assert.equal(await page.textContent('#play'), 'Updating…');
    await P.emit('progress', { phase: 'download', file: 'Vorna_DLLs/Zelgo.dll', bytes_done: 1, bytes_total: 2, downloaded: 1, reused: 0, from_cache: 0, mirror: 'm' });
    assert.deepEqual((await sw()).map((s) => s[2]), [true, true]);
    await P.setStatus(status({ components: [cs('zelgo', { enabled: false, installed: '' }), cs('pikendrell')] }));
    await P.emit('update_done', { ok: true, summary: { updated: 1, downloaded: 0, reused: 0, from_cache: 0 } });
    await settle(page);
    assert.deepEqual(await sw(), [['zelgo', false, false], ['pikendrell', true, false]]);
    assert.equal(await page.textContent('#allCompList .addon.off .a-ver'), 'Version 1.0 · takes effect the next time the game starts');
  } finally { await P.close(); }
});

test('the switch: nothing installed reads back only; refusals are shown; a refused update still draws the saved choice', async () => {
  const comps = [cs('zelgo')];
  const P = await openPage({ status: status({ components: comps, installed_version: '', installed_channel: '' }) });
  const { page } = P;
  try {
    const after = async (fn) => { const n = (await P.calls()).length; await fn(); await settle(page); return (await P.calls()).slice(n).map((c) => c.cmd); };
    const flip = () => page.click('#components input[data-id="zelgo"]');
    assert.deepEqual(await after(flip), ['set_component', 'get_status']);

    await show(P, { components: comps });
    await P.answer('set_component', { reject: 'the game is running: close it to change add-ons or update' });
    assert.deepEqual(await after(flip), ['set_component']);
    assert.equal(await page.textContent('#toast'), 'the game is running: close it to change add-ons or update');
    // The control keeps what the player gave it until the next drawing.
    assert.equal(await page.isChecked('#components input[data-id="zelgo"]'), false);

    await P.answer('set_component', { value: null });
    await P.answer('start_update', { reject: 'already running' });
    await P.setStatus(status({ components: [cs('zelgo', { enabled: false })] }));
    await page.evaluate(() => render());
    assert.deepEqual(await after(flip), ['set_component', 'get_status', 'start_update']);
    assert.equal(await page.textContent('#toast'), 'already running');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
    assert.deepEqual(await page.$eval('#components input[data-id="zelgo"]', (s) => [s.checked, s.disabled || s.hasAttribute('aria-disabled')]), [false, false]);
  } finally { await P.close(); }
});

test('a withdrawn add-on out of step starts no add-on update at refresh or at Play', async () => {
  const withdrawn = cs('old', { latest: '0.3.0-off', installed: '', enabled: true, conflicts: ['Vorna_DLLs/Old.dll'] });
  const P = await openPage({ status: status({ components: [cs('zelgo'), withdrawn] }) });
  const { page } = P;
  try {
    await page.evaluate(() => refresh());
    await page.click('#play');
    await settle(page);
    assert.equal((await P.calls('start_update')).length, 0);
    assert.equal((await P.calls('play')).length, 1);
  } finally { await P.close(); }
});

test('the check button: "Checking…" while it runs, then the time, the change report, or nothing when refused', async () => {
  const P = await openPage({ status: status({ components: [cs('zelgo')] }) });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="addons"]');
    const check = async () => { await page.click('#addonCheck'); await settle(page); return page.textContent('#addonCheckNote'); };
    assert.equal(await check(), 'Everything is up to date (12:00 PM)');
    await show(P, { lang: 'de', components: [cs('zelgo')] });
    assert.equal(await check(), 'Alles ist aktuell (12:00)');
    await show(P, { components: [cs('zelgo')] });
    const newer = catalogue();
    newer.components[0] = comp('zelgo', 'Zelgo netcode', '1.3.0', newer.components[0].settings);
    await P.answer('refresh', { status: status({ config: newer, components: [cs('zelgo')] }) });
    assert.equal(await check(), 'Add-ons changed: 1 - marked below');
    await P.answer('refresh', { reject: 'offline: no mirror answered' });
    assert.equal(await check(), '');
    assert.equal(await page.isDisabled('#addonCheck'), false);
    await P.answer('refresh', { hang: true });
    assert.equal(await check(), 'Checking…');
    assert.equal(await page.isDisabled('#addonCheck'), true);
  } finally { await P.close(); }
});

test('while the game runs: the note on both lists and every switch locked', async () => {
  const P = await openPage({ status: status({ game_running: true, components: [cs('zelgo'), cs('a', { home: true })] }) });
  const { page } = P;
  try {
    const note = 'The game is running: close it to change add-ons. Updates are installed once it closes.';
    assert.deepEqual(await texts(page, '.a-note'), [note, note]);
    assert.ok((await page.$$eval('input[role=switch]', (ss) => ss.map((s) => s.getAttribute('aria-disabled') === 'true' && s.title === 'The game is running — close it first.'))).every(Boolean));
  } finally { await P.close(); }
});

test('after a switch the toast names what was done; a switch whose files stayed shows what is on disk', async () => {
  const named = (id, over = {}) => cs(id, { name: { en: id === 'zelgo' ? 'Battle HUD' : 'Night mode' }, ...over });
  const P = await openPage({ status: status({ components: [named('zelgo'), named('pikendrell')] }) });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="addons"]');
    const flip = async (id, saved) => {
      await P.setStatus(saved);
      await page.click(`#allCompList input[data-id="${id}"]`);
      await settle(page);
    };
    // Turned off: the toast says so by the add-on's name, never "Everything is up to date".
    await flip('zelgo', status({ components: [named('zelgo', { enabled: false }), named('pikendrell')] }));
    await P.setStatus(status({ components: [named('zelgo', { enabled: false, installed: '' }), named('pikendrell')] }));
    await P.emit('update_done', { ok: true, summary: { updated: 0, removed: 3, downloaded: 0, reused: 0, from_cache: 0, addons_on: [], addons_off: ['zelgo'] } });
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'Battle HUD turned off');
    // Turned on again.
    await flip('zelgo', status({ components: [named('zelgo', { installed: '' }), named('pikendrell')] }));
    await P.setStatus(status({ components: [named('zelgo'), named('pikendrell')] }));
    await P.emit('update_done', { ok: true, summary: { updated: 2, removed: 0, downloaded: 10, reused: 0, from_cache: 0, addons_on: ['zelgo'], addons_off: [] } });
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'Battle HUD turned on');
    // Off in a folder that keeps its files: the error names the file, and the switch goes back to on,
    // as the add-on is still on disk.
    await flip('pikendrell', status({ components: [named('zelgo'), named('pikendrell', { enabled: false })] }));
    const before = (await P.calls()).length;
    await P.emit('update_done', { ok: false, cancelled: false, error: 'Disk: could not remove Vorna_DLLs/Pikendrell.dll: Read-only file system' });
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'Disk: could not remove Vorna_DLLs/Pikendrell.dll: Read-only file system');
    assert.deepEqual((await P.calls()).slice(before).filter((c) => c.cmd === 'set_component').map((c) => c.args),
      [{ id: 'pikendrell', on: true }]);
  } finally { await P.close(); }
});

test('an option of an add-on that is not installed says it waits; turning one on before the install says so', async () => {
  const P = await openPage({ status: status({ components: [cs('zelgo', { options: [opt('fast')] })] }) });
  const { page } = P;
  try {
    await P.answer('set_comp_option', { value: { written: false } });
    await page.click('header .tab[data-view="addons"]');
    await page.click('#allCompList input[data-comp="zelgo"][data-opt="fast"]');
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'zelgo is not installed: the setting takes effect once it is');
    await show(P, { components: [cs('zelgo', { enabled: false, installed: '' })], installed_version: '', installed_channel: '' });
    await P.setStatus(status({ components: [cs('zelgo', { installed: '' })], installed_version: '', installed_channel: '' }));
    await page.click('#allCompList input[data-id="zelgo"]');
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'zelgo: comes with the install of Vorna');
  } finally { await P.close(); }
});
