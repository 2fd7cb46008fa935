// The Lobbies view and the developers' pane in every language at the window's default and smallest sizes: a
// screenshot each (kept as artefacts), and no text or control running past its box.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot, until } from './support/browser.mjs';
import { status, PNG } from './support/fixtures.mjs';
import { cutTexts } from './support/fit.mjs';

after(closeServer);

const SIZES = [[1120, 700], [900, 600]];

const pl = (name, extra = {}) => ({ name, race: 'space_marines', country: 'de', rating: 1500, ...extra });
const ROOMS = [
  { id: 1, name: 'Evening 3v3 — everyone welcome, bring friends and a good mood', mode: '3v3', game: 'vorna', map: '6p_fort', free: 3,
    observers: 5, players: [pl('Commander Longname the Unyielding', { host: true }), pl('Bob', { race: 'orks', rating: 987 }),
      pl('Cy', { team: 1, race: undefined, country: 'ru' }), pl('Spectator One', { observer: true, country: 'fr' })] },
  { id: 2, name: 'Locked', mode: '1v1', game: 'vorna', map: '2p_meeting', password: true, players: [pl('Ann')] },
  { id: 3, name: 'Plain old game', mode: '2v2', game: 'vanilla', map: '4p_city_ruins', players: [pl('Z', { team: 1 })] },
  { id: 4, name: '', game: 'other', map: 'x', map_title: 'A very long map title that goes on and on', observers: 2, players: [] },
];
const THREAD = {
  messages: [
    { id: 1, author: 'user', name: 'Tester', ts: 1748779200, text: 'The game crashes after the intro.\nLogs are sent.', images: ['shot.png'] },
    { id: 2, author: 'dev', name: 'Dev', ts: 1748779800, text: 'Thanks! Fixed in the next version — a very long answer with a longwordwithoutanybreaksinsideitthatmustwrapsomehowanyway.', images: [] },
  ],
  img_base: 'https://api.test/ladder/api/fb/img/', uid: '0123456789abcdef0123456789abcdef0123',
};

// Elements whose own text or box runs past their edges inside the given root: a text wider than the element,
// or an element reaching past the card or panel that holds it. Texts cut on purpose with an ellipsis are left
// out (lobby and player names, map lines).
const overflowing = (page, rootSel) => page.evaluate((sel) => {
  const out = [];
  const root = document.querySelector(sel);
  for (const el of root.querySelectorAll('*')) {
    if (el.offsetParent === null || el.closest('.rn, .nm, .rmap, svg')) continue;
    const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!ownText && !['INPUT', 'TEXTAREA', 'BUTTON'].includes(el.tagName)) continue;
    const box = el.closest('.room, .panel') || root;
    const r = el.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const wide = cs.display !== 'inline' && el.scrollWidth > el.clientWidth + 1;
    if (wide || r.right > b.right + 1 || r.left < b.left - 1) out.push(`${el.tagName}.${el.className || el.id}: ${el.textContent.trim().slice(0, 40)}`);
  }
  // Room tabs cut off by the heading's Send logs button.
  for (const tab of root.querySelectorAll('.ch-tab')) {
    const r = tab.getBoundingClientRect();
    if (r.right > tab.parentElement.getBoundingClientRect().right + 1) out.push(`cut tab: ${tab.textContent}`);
  }
  // A placeholder that does not fit its field.
  for (const el of root.querySelectorAll('textarea[placeholder]')) {
    if (el.offsetParent === null || el.value) continue;
    el.value = el.placeholder;
    if (el.scrollHeight > el.clientHeight + 1) out.push(`placeholder of #${el.id}: ${el.placeholder}`);
    el.value = '';
  }
  for (const p of root.querySelectorAll('.panel, .room, .rooms-list, .fb-msgs')) {
    if (p.offsetParent !== null && p.scrollWidth > p.clientWidth + 1) out.push(`scrolls sideways: ${p.id || p.className}`);
  }
  return out;
}, rootSel);

const CUT_ON_PURPOSE = '.rn, .nm, .rmap, .n-text';

for (const code of ['en', 'ru', 'es', 'fr', 'de']) {
  test(`Lobbies and the developers' pane in ${code} fit at 1120×700 and 900×600`, async () => {
    const P = await openPage({ status: status({ lang: code, fazzelik_dll: true }), answers: {
      rooms_live: { value: { rooms: ROOMS, host: 'https://api.test' } },
      fb_info: { value: { configured: true, name: 'Tester', uid: THREAD.uid } },
      fb_thread: { value: THREAD },
    } });
    const { page } = P;
    await page.route('https://api.test/**', (route) => route.fulfill({ contentType: 'image/png', body: PNG }));
    try {
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        await page.click('header .tab[data-view="rooms"]');
        await settle(page);
        await until(page, () => [...document.querySelectorAll('#roomsList img')].every((i) => i.complete));
        assert.deepEqual(await overflowing(page, '#rooms'), [], `${code} lobbies at ${w}×${h}`);
        // Every text of the window, the lobby names, map lines and player names (cut on purpose) aside.
        assert.deepEqual(await cutTexts(page, { skip: CUT_ON_PURPOSE }), [], `${code} lobbies at ${w}×${h}`);
        await screenshot(page, `lobbies-${code}-${w}x${h}`);

        await page.click('header .tab[data-view="home"]');
        await page.evaluate(() => {
          document.getElementById('chatPane').classList.add('hidden');
          document.getElementById('devPane').classList.remove('hidden');
          FB.open = true;
          fbWatch();
        });
        await settle(page);
        await page.evaluate((b64) => {
          FB.pics = ['data:image/png;base64,' + b64, 'data:image/png;base64,' + b64];
          fbPics();
        }, PNG.toString('base64'));
        await until(page, () => [...document.querySelectorAll('#devPane img')].every((i) => i.complete));
        assert.deepEqual(await overflowing(page, '#newsBox'), [], `${code} developers' pane at ${w}×${h}`);
        assert.deepEqual(await cutTexts(page, { skip: CUT_ON_PURPOSE }), [], `${code} developers' pane at ${w}×${h}`);
        // The writing row keeps its 3 lines and its two buttons; the name row its field.
        const rows = await page.evaluate(() => {
          const r = (id) => document.getElementById(id).getBoundingClientRect();
          return { text: r('fbText').height >= 60, send: r('fbSend').width >= 100, name: r('fbName').width >= 80, logs: r('sendLogsHome').right <= r('newsBox').right };
        });
        assert.deepEqual(rows, { text: true, send: true, name: true, logs: true }, `${code} at ${w}×${h}`);
        await screenshot(page, `devpane-${code}-${w}x${h}`);
        await page.evaluate(() => { FB.open = false; fbWatch(); });
      }
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  });
}
