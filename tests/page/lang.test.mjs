// A language switch redraws every text; the system language decides when the player chose none.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot, T0 } from './support/browser.mjs';
import { status } from './support/fixtures.mjs';

after(closeServer);

// Every text the markup carries, as drawn, beside what the table says for the language.
const drawn = (page) => page.evaluate(() => [...document.querySelectorAll('[data-t],[data-tp],[data-ta]')].map((el) => {
  if (el.dataset.t) return { key: el.dataset.t, got: el.textContent };
  if (el.dataset.tp) return { key: el.dataset.tp, got: el.placeholder };
  return { key: el.dataset.ta, got: el.title + '|' + el.getAttribute('aria-label') };
}));
const want = (page, code, items) => page.evaluate(([c, list]) => list.map(({ key, got }) => {
  const s = (T[c] && T[c][key]) || T.en[key];
  return { key, got: got.includes('|') ? s + '|' + s : s };
}), [code, items]);

test('choosing each language in Settings redraws every text of the window in it', async () => {
  // A launch hint keeps the status line busy, so the footer shows text in each language.
  const st = status({ config: { ...status().config, launch: { windows: { hint: { en: 'Steam must run', ru: 'Steam должен быть запущен' } } } } });
  const P = await openPage({ status: st });
  const { page } = P;
  try {
    for (const code of ['ru', 'es', 'fr', 'de', 'en']) {
      await page.click('header .tab[data-view="settings"]');
      await page.selectOption('#lang', code);
      await settle(page);
      const set = (await P.calls('set_setting')).at(-1);
      assert.deepEqual(set.args, { key: 'lang', value: code });
      assert.equal(await page.evaluate(() => document.documentElement.lang), code);
      const items = await drawn(page);
      assert.ok(items.length > 50, 'the markup carries its texts');
      assert.deepEqual(items, await want(page, code, items), `every text in ${code}`);
      const play = await page.evaluate(() => [document.getElementById('play').textContent, document.getElementById('statusText').textContent]);
      assert.deepEqual(play, await page.evaluate((c) => { const l = lang; lang = c; const r = [t('play'), t('ready', { v: '1.3.16' })]; lang = l; return r; }, code));
      const tray = (await P.calls('set_tray_labels')).at(-1).args;
      assert.deepEqual(tray, await page.evaluate((c) => ({ open: T[c].trayOpen, quit: T[c].trayQuit }), code));
      await page.click('header .tab[data-view="home"]');
      await screenshot(page, `home-${code}`);
    }
    // Five languages, five tray updates (en was the first drawing and is sent again after de).
    assert.equal((await P.calls('set_tray_labels')).length, 6);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

for (const [locale, stored, code, option] of [
  ['de-DE', '', 'de', 'Standard (Deutsch)'],
  ['it-IT', '', 'en', 'Default (English)'],
  ['ru-RU', 'it', 'en', 'Default (Русский)'],
  ['ru-RU', '', 'ru', 'По умолчанию (Русский)'],
]) {
  test(`system ${locale} with stored language "${stored}" draws the page in ${code}`, async () => {
    const P = await openPage({ status: status({ lang: stored }) }, { locale });
    const { page } = P;
    try {
      assert.equal(await page.evaluate(() => document.documentElement.lang), code);
      assert.equal(await page.evaluate(() => document.querySelector('#lang option[value=""]').textContent), option);
      assert.equal(await page.evaluate(() => document.getElementById('lang').value), stored === 'it' ? '' : stored);
      if (code === 'de') assert.equal(await page.textContent('#play'), 'Spielen');
      // Choosing the first option sends an empty language.
      await page.click('header .tab[data-view="settings"]');
      await page.selectOption('#lang', 'fr');
      await page.selectOption('#lang', '');
      await settle(page);
      assert.deepEqual((await P.calls('set_setting')).at(-1).args, { key: 'lang', value: '' });
    } finally { await P.close(); }
  });
}

// A text of the table shown in English while another language is in force: drawn once before the language was known
// and never again. Every visible text node of each view is compared with the English texts that its language
// translates.
const englishLeft = (page, code) => page.evaluate((c) => {
  const en = new Map();
  for (const [k, v] of Object.entries(T.en)) if (!/\{\w+\}/.test(v) && T[c][k] && T[c][k] !== v) en.set(v.trim(), k);
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    const s = n.textContent.trim();
    if (!s || !el || el.closest('.hidden, script') || !el.getClientRects().length) continue;
    if (en.has(s)) out.push(`${en.get(s)}: ${s}`);
  }
  return out;
}, code);

test('no text of ours stays English in another language, from the first drawing on', async () => {
  for (const code of ['ru', 'es', 'fr', 'de']) {
    // A chat message of yesterday: its day heading is a text of the table too.
    const yesterday = Math.floor(T0 / 1000) - 86400;
    const P = await openPage({ status: status({ lang: code }), answers: {
      c_status: { value: { configured: true, signed_in: false, local_found: false } },
      'c_api msgs': { value: { msgs: [{ id: 1, room: 'all', steam: '1', name: 'A', avatar: '', text: 'hi', ts: yesterday }] } } } });
    const { page } = P;
    try {
      for (const view of ['home', 'addons', 'rooms', 'settings']) {
        await page.click(`header .tab[data-view="${view}"]`);
        await settle(page);
        assert.deepEqual(await englishLeft(page, code), [], `${code} ${view}`);
      }
      await page.click('header .tab[data-view="home"]');
      await page.click('#chTabs .ch-tab[data-room="dev"]');
      await settle(page);
      assert.deepEqual(await englishLeft(page, code), [], `${code} developers`);
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  }
});

test('an empty chat says so in the language in force, though drawn before the language was known', async () => {
  for (const code of ['ru', 'es', 'fr', 'de']) {
    const P = await openPage({ status: status({ lang: code }), answers: {
      c_status: { value: { configured: true, signed_in: false, local_found: false } }, 'c_api msgs': { value: { msgs: [] } } } });
    const { page } = P;
    try {
      await settle(page);
      const [shown, want] = await page.evaluate((c) => [document.querySelector('#chMsgs .ch-empty').textContent, T[c].chEmpty], code);
      assert.ok(want, code);
      assert.equal(shown, want, code);
      assert.deepEqual(await englishLeft(page, code), [], `${code} home`);
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  }
});

// Without the online service every view that depends on it says the same: not connected (never "Quiet here" in a chat
// that reached no server), in the language in force.
test('a page that reaches no online service says so the same way in the chat, the Online block, the lobbies and the developers pane', async () => {
  for (const code of ['en', 'ru', 'es', 'fr', 'de']) {
    const down = { reject: 'no server answered' };
    const P = await openPage({ status: status({ lang: code }), answers: {
      c_status: { value: { configured: true, signed_in: false, local_found: false } },
      c_api: down, mm_live: down, rooms_live: down, fb_thread: down } });
    const { page } = P;
    try {
      await settle(page);
      const said = () => page.evaluate(() => ({
        chat: document.querySelector('#chMsgs').textContent,
        online: document.querySelector('#onGroups').textContent,
      }));
      const want = await page.evaluate((c) => T[c].svcOff, code);
      assert.ok(want, code);
      assert.deepEqual(await said(), { chat: want, online: want }, code);
      await page.click('header .tab[data-view="rooms"]');
      await settle(page);
      assert.equal(await page.textContent('#roomsList'), want, code);
      await page.click('header .tab[data-view="home"]');
      await page.click('#chTabs .ch-tab[data-room="dev"]');
      await settle(page);
      assert.equal(await page.textContent('#fbMsgs'), want, code);
      assert.deepEqual(await englishLeft(page, code), [], code);
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  }
});
