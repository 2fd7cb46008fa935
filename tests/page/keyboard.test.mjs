// The page by keyboard alone, as a screen reader reads it: for each control, the keys pressed, the element that
// has the focus afterwards and its role and name in Chromium's accessibility tree. A drawing keeps the focus on the
// control it replaced; a list, popover, menu or dialog opened by key takes the focus in and gives it back.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, T0 } from './support/browser.mjs';
import { status, catalogue, compStatus, hotkeyState } from './support/fixtures.mjs';

after(closeServer);

const NOW = Math.floor((T0 + 1000) / 1000);
const iso = (min) => new Date(T0 + 1000 + min * 60000).toISOString();
const ME = { avatar: '', configured: true, local_found: true, local_name: 'Tester', name: 'Tester', signed_in: true, steam: '700' };
const LIVE = {
  now: NOW, host: 'https://ladder.test', users: { 11: { name: 'Alice', avatar: '', rating: 1500 } },
  searching: [], ingame: [], launcher: [{ steam: '11', state: 'menu' }],
};
const ZELGO = compStatus('zelgo', 'Zelgo netcode', '1.2.0', '1.2.0');
const EVENTS = [1, 2, 3].map((k) => ({ id: 'e' + k, title: 'Event ' + k, start: iso(k * 60 + 300) }));
const POSTS = [{ date: '2025-05-20', title: 'Patch notes', text: 'x', url: null }];
const RELEASES = [{ date: '2025-05-20', ts: '2025-05-20T09:00:00Z', title: 'Patches', version: '1.3.16', kind: 'patches', items: ['a', 'b', 'c', 'd'], items_ru: [] }];
const ANNOUNCED = [{ id: 'a1', text: 'Tournament on Sunday', url: 'https://site.test/cup', style: 'accent' }];
const BANNER = { version: '1.4.9', text: null, url: 'https://dl.test/vorna-launcher' };
// The players' chat: three messages of three players, the newest last.
const chatMsg = (id, steam, name) => ({ id, room: 'all', steam, name, avatar: '', text: 'hello ' + id, ts: NOW - 600 + id * 60 });
const MSGS = [chatMsg(1, '11', 'Alice'), chatMsg(2, '12', 'Bob'), chatMsg(3, '13', 'Carol')];

// One page with all that the cases reach: pinned and listed add-ons, events, news, an announcement, the Online
// block with one player, the chat with three messages, the catalogue's newer launcher (the updater finds none: the
// banner is a link) and the key editor's bindings (one unbound).
function fixture(over = {}) {
  const keys = hotkeyState();
  keys.bindings.push({ default: '', group: 'common', name: 'ignite', scope: '', section: 'General', value: '' });
  return {
    status: status({
      components: [ZELGO, compStatus('pikendrell', 'Pikendrell UI', '0.10.1', null, false)],
      config: catalogue({ events: EVENTS, news: POSTS, announcements: ANNOUNCED }),
      release_news: RELEASES,
      launcher_update: BANNER,
      ...over,
    }),
    answers: {
      launcher_check: { reject: 'launcher_check is not available in this version yet' },
      hotkeys_get: { value: keys },
      c_status: { value: ME }, c_stream_up: { value: true }, 'c_api live': { value: LIVE },
      'c_api msgs': { value: { msgs: MSGS, deleted: [] } },
      rooms_live: { value: { host: '', rooms: [{ id: 1, name: 'Fort night', game: 'vorna', map: '2p_fort', players: [{ steam: '12', name: 'Bob', race: 'orks' }] }] } },
    },
  };
}

// Role and name of the focused element as Chromium's accessibility tree has them, and whether it matches `sel`.
async function focused(page, sel) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send('Runtime.evaluate', { expression: 'document.activeElement' });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
    const node = nodes.find((n) => !n.ignored) || nodes[0];
    const at = await page.evaluate((s) => ({
      match: !!document.activeElement && document.activeElement.matches(s),
      what: document.activeElement ? document.activeElement.outerHTML.slice(0, 160) : 'none',
    }), sel);
    return { ...at, role: node.role && node.role.value, name: node.name && node.name.value };
  } finally {
    await cdp.detach();
  }
}

async function press(page, keys) {
  for (const k of keys) {
    await page.keyboard.press(k);
    await settle(page);
  }
}

const tab = (page, view) => page.click(`header .tab[data-view="${view}"]`);
async function editor(page) {
  await tab(page, 'settings');
  await page.click('.set-tab[data-set="hotkeys"]');
  await settle(page);
}
const keyButton = (name) => `.hk-row:has(.hk-name[title="${name}"]) .hk-key`;
const focusOn = (page, sel) => page.focus(sel);
// How a case starts: the focus put on a control of the home view, of a view, or of the key editor.
const at = (sel) => (p) => focusOn(p, sel);
const inView = (view, sel) => async (p) => { await tab(p, view); await focusOn(p, sel); };
const atKey = (name) => async (p) => { await editor(p); await focusOn(p, name.startsWith('.') ? name : keyButton(name)); };
const atJunk = inView('settings', '#junk');
// The chat: a message's author control (the list's Tab stop when it has tabindex 0), and a message arriving by the
// stream, drawn before the case goes on.
const author = (id, stop = true) => `#chMsgs .ch-m[data-id="${id}"] .ch-av[role="button"]${stop ? '[tabindex="0"]' : ''}`;
async function arrives(p, id, name) {
  await p.evaluate((m) => window.__fake.emit('c_ev', { e: 'msg', d: m }), chatMsg(id, '1' + id, name));
  await p.clock.runFor(1000);
  await p.waitForSelector(author(id, false));
  await settle(p);
}
const CHAT_FIELD = 'Write a message… (@ to mention)';

// [control, how the case starts (the focus put on the control, a view opened), keys pressed, the element that must
// hold the focus afterwards, its role and its accessible name]
const CASES = [
  ['add-on switch', at('#components input[role=switch]'), ['Space'],
    '#components input[role=switch][data-id="zelgo"]', 'switch', 'Zelgo netcode'],
  ['group heading', inView('addons', '.cat-h[data-cat="network"]'), ['Enter'],
    '.cat-h[data-cat="network"][aria-expanded="false"]', 'button', 'Network and automatch 1 / 1'],
  ['group heading, again', inView('addons', '.cat-h[data-cat="network"]'), ['Enter', 'Enter'],
    '.cat-h[data-cat="network"][aria-expanded="true"]', 'button', 'Network and automatch 1 / 1'],
  ['news "Read all"', at('#news .n-fold'), ['Enter'], '#news .n-item.open .n-fold', 'button', 'Collapse'],
  ['events "›", twice', at('#evBox .ev-side.next'), ['Enter', 'Enter'], '#evBox .ev-side.next', 'button', '›'],
  ['events slider, its minute redraw', async (p) => {
    await focusOn(p, '#evBox .ev-side.prev');
    await p.clock.runFor(61000);
    await settle(p);
  }, [], '#evBox .ev-side.prev', 'button', '‹'],
  ['key button, Enter', atKey('attack'), ['Enter'],
    keyButton('attack') + '.wait', 'button', 'Attack: Press a key…'],
  ['key button, Enter and a key', atKey('attack'), ['Enter', 'KeyQ'],
    keyButton('attack') + ':not(.wait)', 'button', 'Attack: Q'],
  ['key button, Enter and Escape', atKey('attack'), ['Enter', 'Escape'],
    keyButton('attack') + ':not(.wait)', 'button', 'Attack: A'],
  ['unbound key button', atKey('ignite'), [],
    keyButton('ignite'), 'button', 'Ignite: no key'],
  ['key chip', atKey('.hk-chip[data-g="orks"]'), ['Enter'],
    '.hk-chip.on[data-g="orks"]', 'button', 'Orks'],
  ['version list, Enter', at('#verBtn'), ['Enter'], '#verList .ver-row:first-of-type', 'button', null],
  ['version row, Escape', at('#verBtn'), ['Enter', 'Escape'], '#verBtn[aria-expanded="false"]', 'button', 'Vorna 1.3.16 ✓ Installed'],
  ['version row reached in a list opened by the mouse, Escape', async (p) => {
    await p.click('#verBtn');
    await focusOn(p, '#verList .ver-row');
  }, ['Escape'], '#verBtn[aria-expanded="false"]', 'button', 'Vorna 1.3.16 ✓ Installed'],
  ['version row, Tab from the last', at('#verBtn'), ['Enter', 'Tab', 'Tab'], '#verBtn[aria-expanded="true"]', 'button', 'Vorna 1.3.16 ✓ Installed'],
  ['clean-up dialog, Enter', atJunk, ['Enter'], '#jkNo', 'button', 'Cancel'],
  ['clean-up dialog, three Tabs', atJunk, ['Enter', 'Tab', 'Tab', 'Tab'],
    '#jkDo', 'button', 'Clean up'],
  ['clean-up dialog, Shift+Tab', atJunk, ['Enter', 'Shift+Tab'],
    '#jkDo', 'button', 'Clean up'],
  ['clean-up dialog, Escape stays', atJunk, ['Enter', 'Escape'],
    '#jkNo', 'button', 'Cancel'],
  ['clean-up dialog, Cancel', atJunk, ['Enter', 'Enter'],
    '#junk', 'button', 'Clean up the junk'],
  ['player menu, Enter', at('#onGroups button.nm'), ['Enter'], '#pop .nick-menu button[data-a="tag"]', 'button', 'Mention in the chat'],
  ['player menu, Escape', at('#onGroups button.nm'), ['Enter', 'Escape'],
    '#onGroups button.nm[aria-expanded="false"]', 'button', 'Alice'],
  ['player menu, Shift+Tab from its first entry', at('#onGroups button.nm'), ['Enter', 'Shift+Tab'],
    '#onGroups button.nm[aria-expanded="true"]', 'button', 'Alice'],
  ['player menu, Tab from its last entry', at('#onGroups button.nm'), ['Enter', 'Tab', 'Tab', 'Tab'],
    '#compBox #allComps', 'button', 'All ›'],
  ['online group heading', at('#onGroups .on-gh'), ['Enter'], '#onGroups .on-gh[aria-expanded="false"]', 'button', null],
  ['add-on "?", Enter', at('#components .a-info'), ['Enter'], '#pop', 'dialog', 'Zelgo netcode'],
  ['add-on "?", Escape', at('#components .a-info'), ['Enter', 'Escape'],
    '#components .a-info[aria-expanded="false"][aria-controls="pop"]', 'button', 'About: Zelgo netcode'],
  ['add-on "?", Tab from the popover', at('#components .a-info'), ['Enter', 'Tab'],
    '#components input[role=switch][data-id="zelgo"]', 'switch', 'Zelgo netcode'],
  ['launcher banner, Tab', null, ['Tab'], '#launcherBanner.link', 'link', 'New launcher 1.4.9 is available — click to download'],
  ['launcher banner, Tab and Enter', null, ['Tab', 'Enter'], '#launcherBanner.link', 'link', 'New launcher 1.4.9 is available — click to download'],
  ['online block, its 30 s redraw', async (p) => {
    await focusOn(p, '#onGroups button.nm');
    await p.clock.runFor(31000);
    await settle(p);
  }, [], '#onGroups button.nm', 'button', 'Alice'],
  ['a status read with the focus on the "?"', async (p) => {
    await focusOn(p, '#components .a-info');
    await p.evaluate(() => reload());
  }, [], '#components .a-info', 'button', 'About: Zelgo netcode'],
  ['a lobby player\'s name', async (p) => {
    await tab(p, 'rooms');
    await p.waitForSelector('#roomsList .nm');
    await focusOn(p, '#roomsList .nm');
  }, ['Enter'], '#pop .nick-menu button[data-a="stats"]', 'button', 'Player stats'],
  ['a lobby player\'s name, Escape', async (p) => {
    await tab(p, 'rooms');
    await p.waitForSelector('#roomsList .nm');
    await focusOn(p, '#roomsList .nm');
  }, ['Enter', 'Escape'], '#roomsList .nm[aria-expanded="false"]', 'button', 'Bob'],
  ['announcement', at('#announcements .ann-text'), [], '.ann.link .ann-text', 'link', 'Tournament on Sunday'],
  ['announcement close mark', at('#announcements .ann-x'), [], '.ann-x', 'button', 'Close'],
  // The chat's list is one Tab stop, its newest message's author until the player goes to another.
  ['chat list, Tab into it', at('#sendLogsHome'), ['Tab'], author(3), 'button', 'Carol'],
  ['chat list, Up', at('#sendLogsHome'), ['Tab', 'ArrowUp'], author(2), 'button', 'Bob'],
  ['chat list, Home and Down', at('#sendLogsHome'), ['Tab', 'Home', 'ArrowDown'], author(2), 'button', 'Bob'],
  ['chat list, Home', at('#sendLogsHome'), ['Tab', 'Home', 'ArrowUp'], author(1), 'button', 'Alice'],
  ['chat list, End', at('#sendLogsHome'), ['Tab', 'Home', 'End', 'ArrowDown'], author(3), 'button', 'Carol'],
  ['chat author, Enter', at('#sendLogsHome'), ['Tab', 'ArrowUp', 'Enter'],
    '#pop .nick-menu button[data-a="tag"]', 'button', 'Mention in the chat'],
  ['chat author, Space', at('#sendLogsHome'), ['Tab', 'Space'],
    '#pop .nick-menu button[data-a="tag"]', 'button', 'Mention in the chat'],
  ['chat author, Enter and Escape', at('#sendLogsHome'), ['Tab', 'ArrowUp', 'Enter', 'Escape'],
    author(2) + '[aria-expanded="false"]', 'button', 'Bob'],
  ['chat author, the menu\'s Player stats', at('#sendLogsHome'), ['Tab', 'ArrowUp', 'Enter', 'Tab', 'Enter'],
    author(2), 'button', 'Bob'],
  ['chat list, Tab from it', at('#sendLogsHome'), ['Tab', 'ArrowUp', 'Tab'], '#chText', 'textbox', CHAT_FIELD],
  ['chat list, Shift+Tab back into it', at('#sendLogsHome'), ['Tab', 'ArrowUp', 'Tab', 'Shift+Tab'], author(2), 'button', 'Bob'],
  ['chat list, Shift+Tab from the text field', at('#chText'), ['Shift+Tab'], author(3), 'button', 'Carol'],
  ['chat author, a new message arriving', async (p) => {
    await focusOn(p, author(2, false));
    await arrives(p, 4, 'Dave');
  }, [], author(2), 'button', 'Bob'],
  ['chat\'s newest author, a new message arriving', async (p) => {
    await focusOn(p, author(3, false));
    await arrives(p, 4, 'Dave');
  }, [], author(3), 'button', 'Carol'],
  ['chat list, Tab into it after a new message', async (p) => {
    await arrives(p, 4, 'Dave');
    await focusOn(p, '#sendLogsHome');
  }, ['Tab'], author(4), 'button', 'Dave'],
  ['chat author, a whole drawing of the list', async (p) => {
    await focusOn(p, author(2, false));
    await p.evaluate(() => chRender(false));
  }, [], author(2), 'button', 'Bob'],
  ['chat author, the timers of 30 s', async (p) => {
    await focusOn(p, author(2, false));
    await p.clock.runFor(31000);
    await settle(p);
  }, [], author(2), 'button', 'Bob'],
  ['chat author, its message deleted', async (p) => {
    await focusOn(p, author(2, false));
    await p.evaluate(() => window.__fake.emit('c_ev', { e: 'msg_del', d: { id: 2 } }));
    await p.clock.runFor(1000);
    await p.waitForSelector('#chMsgs .ch-m[data-id="2"]', { state: 'detached' });
    await settle(p);
  }, [], author(3), 'button', 'Carol'],
];

test('each control keeps or takes the focus as the table says, with its role and name', async () => {
  for (const [what, start, keys, sel, role, name] of CASES) {
    const P = await openPage(fixture());
    const { page } = P;
    try {
      await page.clock.runFor(500);
      await settle(page);
      if (start) await start(page);
      await press(page, keys);
      const got = await focused(page, sel);
      assert.ok(got.match, `${what}: the focus is on ${got.what}, not on ${sel}`);
      assert.equal(got.role, role, what);
      // Compared without the style's capitals (text-transform), which the tree reports as it shows them.
      if (name !== null) assert.equal(got.name.toLowerCase(), name.toLowerCase(), what);
      else assert.ok(got.name, what + ': named');
      assert.deepEqual(P.problems, [], what);
    } finally { await P.close(); }
  }
});

test('what the keys did: the switch saved, the key recorded, the download page opened, the popover named', async () => {
  const P = await openPage(fixture());
  const { page } = P;
  try {
    await page.clock.runFor(500);
    await settle(page);
    // The banner in link mode: Enter and Space do what a click does.
    await press(page, ['Tab', 'Enter', 'Space']);
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url), [BANNER.url, BANNER.url]);
    // The switch by Space: saved, and the focus stayed through the status read and the update it started.
    await focusOn(page, '#components input[role=switch]');
    await press(page, ['Space']);
    assert.deepEqual((await P.calls('set_component')).map((c) => c.args), [{ id: 'zelgo', on: false }]);
    // The update the switch started is over by the next status read.
    await page.evaluate(() => reload());
    // The "?" tells that it opens the popover and whether it is open; the popover is named by its add-on.
    await focusOn(page, '#components .a-info');
    await press(page, ['Enter']);
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#components .a-info').getAttribute('aria-expanded'),
      document.getElementById('pop').getAttribute('aria-label')]), ['true', 'Zelgo netcode']);
    // A drawing while it is open keeps it told open.
    await page.evaluate(() => render());
    assert.equal(await page.getAttribute('#components .a-info', 'aria-expanded'), 'true');
    await press(page, ['Escape']);
    assert.equal(await page.getAttribute('#components .a-info', 'aria-expanded'), 'false');
    // The clean-up dialog is named by its title and keeps the page behind it out of reach.
    await tab(page, 'settings');
    await focusOn(page, '#junk');
    await press(page, ['Enter']);
    const cdp = await page.context().newCDPSession(page);
    const { result } = await cdp.send('Runtime.evaluate', { expression: 'document.querySelector(".modal.junk-ask")' });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
    await cdp.detach();
    assert.deepEqual([nodes[0].role.value, nodes[0].name.value.toLowerCase()], ['dialog', 'clean up the junk?']);
    assert.equal(await page.evaluate(() => document.querySelector('.app').inert), true);
    await press(page, ['Tab', 'Enter']);
    assert.equal((await P.calls('clean_junk')).length, 1);
    assert.equal(await page.evaluate(() => document.querySelector('.app').inert), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'junk');
    // A key recorded by Enter and a key is the key pressed.
    await editor(page);
    await focusOn(page, keyButton('attack'));
    await press(page, ['Enter', 'Control+KeyK']);
    assert.equal(await page.textContent(keyButton('attack')), 'Control+K');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

// What a screen reader finds of a player: in a chat message, one button named by the player and described by the
// text (the name beside it is not read a second time); in the Online block and on the player card, the name button
// alone (the avatar beside it is neither a Tab stop nor in the tree). The list keeps one Tab stop.
test('a player is named once: the chat author button, and no avatar beside a name button', async () => {
  const P = await openPage(fixture());
  const { page } = P;
  const cdp = await page.context().newCDPSession(page);
  const axNode = async (sel) => {
    const { result } = await cdp.send('Runtime.evaluate', { expression: `document.querySelector(${JSON.stringify(sel)})` });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
    return nodes[0];
  };
  // What a reader says of the element at `sel`, in order: a button as "[its name]" (its inside is its name), each
  // other text as it stands; without the style's capitals, which the tree reports as it shows them.
  const spoken = async (sel) => {
    const top = await axNode(sel);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree', {});
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const out = [];
    const walk = (n) => {
      const role = n.role && n.role.value;
      if (!n.ignored && role === 'button') return out.push(`[${n.name.value.toLowerCase()}]`);
      if (!n.ignored && role === 'StaticText') return out.push(n.name.value.toLowerCase());
      for (const c of n.childIds || []) if (byId.has(c)) walk(byId.get(c));
    };
    walk(byId.get(top.nodeId));
    return out;
  };
  try {
    await page.clock.runFor(500);
    await settle(page);
    await page.waitForSelector(author(3));
    const time = await page.textContent('#chMsgs .ch-m[data-id="2"] time');
    assert.deepEqual(await spoken('#chMsgs .ch-m[data-id="2"]'), ['[bob]', time.toLowerCase(), 'hello 2']);
    const bob = await axNode(author(2, false));
    assert.equal(bob.description && bob.description.value, 'hello 2', 'the author is described by the text');
    assert.deepEqual(await spoken('#onGroups .on-p'), ['[alice]', '1500']);
    assert.deepEqual((await spoken('#meBox .me-row')).slice(0, 1), ['[tester]']);
    const out = await page.evaluate(() => ({
      stops: [...document.querySelectorAll('#chMsgs [tabindex], #chMsgs button')].filter((e) => e.tabIndex >= 0).length,
      authors: document.querySelectorAll('#chMsgs .ch-av[role="button"][tabindex="-1"]').length,
      avatars: [...document.querySelectorAll('#onGroups .av, #meBox .av')].map((e) => [e.getAttribute('aria-hidden'), e.tabIndex]),
    }));
    assert.deepEqual(out, { stops: 1, authors: 2, avatars: [['true', -1], ['true', -1]] });
    // The author by key opens the same menu a click on the avatar opens, told open while it is.
    await page.focus(author(3));
    await press(page, ['Enter']);
    assert.deepEqual(await page.evaluate(() => [$('pop').dataset.key, $('pop').getAttribute('aria-label'),
      document.querySelector('#chMsgs .ch-m[data-id="3"] .ch-av').getAttribute('aria-expanded')]), ['13', 'Carol', 'true']);
    // A click on the name still mentions the player; a click on the avatar opens the menu, the focus left on it.
    await press(page, ['Escape']);
    await page.click('#chMsgs .ch-m[data-id="1"] .ch-n');
    assert.equal(await page.inputValue('#chText'), '@Alice ');
    await page.click('#chMsgs .ch-m[data-id="1"] .ch-av');
    assert.deepEqual(await page.evaluate(() => [$('pop').dataset.key, document.activeElement.matches(`#chMsgs .ch-m[data-id="1"] .ch-av`)]),
      ['11', true]);
    assert.deepEqual(P.problems, []);
  } finally {
    await cdp.detach();
    await P.close();
  }
});

// A press on another key button while one row waits moves the wait to it at once: the click reaches it, the focus
// lands on it, and one click is enough; the same after a key the game has no name for was refused.
test('a second key button clicked while one waits takes the wait over', async () => {
  const P = await openPage(fixture());
  const { page } = P;
  const waiting = () => page.$$eval('.hk-key.wait', (els) => els.map((e) => e.dataset.k));
  try {
    await editor(page);
    for (const [what, before] of [
      ['after a click', async () => {}],
      ['after a refused key', async () => {
        // The ISO key left of Z, which the game has no name for (a key Playwright's keyboard does not have).
        await page.evaluate(() => {
          const o = { code: 'IntlBackslash', key: '<', bubbles: true, cancelable: true };
          document.activeElement.dispatchEvent(new KeyboardEvent('keydown', o));
          document.activeElement.dispatchEvent(new KeyboardEvent('keyup', o));
        });
        assert.equal(await page.$$eval('.hk-no', (els) => els.length), 1);
      }],
    ]) {
      await page.click(keyButton('attack'));
      await before();
      assert.deepEqual(await waiting(), [':attack'], what);
      await page.click(keyButton('move'));
      assert.deepEqual(await waiting(), [':move'], what);
      const got = await focused(page, keyButton('move'));
      assert.ok(got.match, what + ': ' + got.what);
      assert.equal(got.name, 'Move: Press a key…', what);
      await page.keyboard.press('KeyJ');
      assert.equal(await page.textContent(keyButton('move')), 'J', what);
      assert.equal(await page.textContent(keyButton('attack')), 'A', what);
      // A press elsewhere still only ends the wait.
      await page.click(keyButton('move'));
      await page.mouse.click(5, 300);
      assert.deepEqual(await waiting(), [], what);
    }
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

// Tabbing down the editor: every focused key button lies above the sticky Save bar, whole.
test('a key row reached by Tab scrolls clear of the Save bar', async () => {
  const P = await openPage(fixture(), { viewport: { width: 1120, height: 700 } });
  const { page } = P;
  try {
    await editor(page);
    await focusOn(page, '#hkSearch');
    const n = await page.$$eval('.hk-key', (els) => els.length);
    for (let i = 0; i < n; i++) {
      await page.keyboard.press('Tab');
      const r = await page.evaluate(() => {
        const a = document.activeElement.getBoundingClientRect();
        const bar = document.querySelector('.hk-foot').getBoundingClientRect();
        const box = document.getElementById('hotkeys').getBoundingClientRect();
        return { key: document.activeElement.dataset.k, top: a.top, bottom: a.bottom, bar: bar.top, boxTop: box.top };
      });
      assert.ok(r.key, 'the Tab reached a key button: ' + JSON.stringify(r));
      assert.ok(r.bottom <= r.bar && r.top >= r.boxTop, 'the focused key lies clear of the Save bar: ' + JSON.stringify(r));
    }
  } finally { await P.close(); }
});

// Each key button says its action and its key in every language, the waiting one and the unbound one too.
test('key buttons are named by their action and their key in the five languages', async () => {
  const names = {
    en: ['Attack: A', 'Ignite: no key'], ru: ['Attack: A', 'Ignite: нет клавиши'], es: ['Attack: A', 'Ignite: sin tecla'],
    fr: ['Attack : A', 'Ignite : aucune touche'], de: ['Attack: A', 'Ignite: keine Taste'],
  };
  for (const [lang, want] of Object.entries(names)) {
    const P = await openPage(fixture({ lang }));
    const { page } = P;
    try {
      await editor(page);
      const got = await page.evaluate((ks) => ks.map((k) => document.querySelector(`.hk-key[data-k="${k}"]`).getAttribute('aria-label')),
        [':attack', ':ignite']);
      assert.deepEqual(got, want, lang);
    } finally { await P.close(); }
  }
});
