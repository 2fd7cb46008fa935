// Outside texts of any length stay in their own boxes: a 300-character word or title from the catalogue, the service,
// the chat or a lobby wraps or is cut inside the box that holds it (long words break, one-line texts end with an
// ellipsis), and no such text pushes another panel out of view or out of reach. Drawn in the five languages at the
// window's usual and smallest sizes, with screenshots under page-artefacts/ for a look.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, screenshot, settle, T0 } from './support/browser.mjs';
import { status, catalogue, compStatus } from './support/fixtures.mjs';
import { cutTexts, checkPopups } from './support/fit.mjs';

after(closeServer);

const LANGS = ['en', 'ru', 'es', 'fr', 'de'];
const SIZES = [[1120, 700], [900, 600]];
// One word of 300 characters, and a title of 300 characters in words.
const WORD = (tag) => (tag + 'W').repeat(300).slice(0, 300);
const WORDS = (tag) => (tag + ' lorem ipsum dolor sit amet ').repeat(20).slice(0, 300);
const iso = (min) => new Date(T0 + min * 60000).toISOString();
const NOW = Math.floor((T0 + 1000) / 1000);

function longCatalogue() {
  return catalogue({
    channels: [
      { archive: false, badge: null, default: true, description: WORDS('stable'), id: 'stable', name: WORD('Chan'), version: '1.3.16' },
      { archive: false, badge: { en: WORD('Badge') }, default: false, description: WORD('Desc'), id: 'beta', name: WORDS('Beta'), version: '1.4.0-b2' },
    ],
    news: [
      { date: '2025-05-30', title: WORD('Title'), text: WORD('Text') + '\n' + WORDS('more'), url: 'https://site.test/p/1' },
      { date: '2025-05-12', title: WORDS('Cup'), text: 'Short.', url: null },
    ],
    events: [
      { id: 'a', title: WORD('Event'), start: iso(-30), end: iso(120), place: WORD('Place'), url: 'https://site.test/cup' },
      { id: 'b', title: WORDS('Night'), start: iso(45), info: [WORD('Info'), WORDS('info'), WORD('Third')] },
      { id: 'c', title: 'Short one', start: iso(3 * 1440) },
    ],
    announcements: [
      { id: 'a1', style: 'accent', url: 'https://site.test/a', text: WORD('Ann'), until: null },
      { id: 'a2', style: 'warning', url: null, text: WORD('Warn') + ' ' + WORD('Two'), until: null },
      { id: 'a3', style: null, url: null, text: WORDS('note'), until: null },
    ],
    links: [{ url: 'https://discord.gg/vorna', title: WORD('Link') }, { url: 'https://site.test/', title: 'Site' }],
    update_text: WORD('Offer') + ' {name}',
  });
}

function longComponents() {
  const opts = [
    { id: 'mode', name: WORD('Opt'), group: WORD('Group'), on: true, choices: [{ value: 'a', name: WORD('Choice') }, { value: 'b', name: 'B' }], value: 'a' },
    { id: 'log', name: WORDS('tick'), group: WORD('Group'), on: false, choices: [], value: '' },
  ];
  const c = (id, name, over = {}) => ({ ...compStatus(id, name, `${id}-1.2.0`, `${id}-1.1.0`), description: WORD('About'), ...over });
  return [
    c('zelgo', WORD('Addon'), { options: opts, home: true, conflicts: ['Vorna_DLLs/' + WORD('File') + '.dll'] }),
    c('ulvastin', WORDS('relay') + ' (' + WORD('beta') + ')', { home: true }),
    c('pikendrell', 'Pikendrell interface', { home: true }),
    c('kimbraxo', WORD('Other'), { enabled: false, installed: '' }),
  ];
}

const ME = { avatar: '', configured: true, local_found: true, local_name: WORD('Local'), name: WORD('Me'), signed_in: true, steam: '700' };
const CHAT = { msgs: [
  { id: 1, room: 'all', steam: '11', name: WORD('Chatter'), avatar: '', text: WORD('Said') + ' ' + WORDS('and'), ts: NOW - 26 * 3600 },
  { id: 2, room: 'all', steam: '700', name: WORD('Me'), avatar: '', text: '@' + WORD('Chatter').slice(0, 20) + ' ' + WORD('Reply'), ts: NOW - 600 },
  { id: 3, room: 'all', steam: '12', name: 'Short', avatar: '', text: 'a short one', ts: NOW - 60 },
] };
const LIVE_NOW = {
  now: NOW, host: 'https://ladder.test',
  users: { 1: { name: WORD('Seeker'), rating: 1510.4 }, 2: { name: WORD('Busy'), rating: 1234.7 }, 3: { name: WORDS('other') },
    4: { name: WORD('Idle'), rating: 990 }, 5: { name: 'Fifth' }, 6: { name: 'Sixth' } },
  searching: [{ steam: '1', mode: WORD('Mode'), race: 't_tau', since: NOW - 120 }, { steam: '5', mode: '1v1', race: 'orks', since: NOW - 60 }],
  ingame: [{ id: 'm1', mode: WORD('Match'), map: '4p_' + WORD('map'), state: 'playing', started: NOW - 600,
    team1: [{ steam: '2', race: 'eldar' }], team2: [{ steam: '3', race: 'orks' }], watchers: ['4', '6'] }],
  launcher: [{ steam: '4', state: 'menu' }, { steam: '6', state: 'game' }],
};
const ROOMS = { rooms: [
  { id: 1, name: WORD('Lobby'), mode: WORD('Mode'), game: 'vorna', map: '6p_' + WORD('map'), map_title: WORD('Map'), password: true,
    players: [{ name: WORD('Host'), race: 'orks', host: true, country: 'de', rating: WORD('9') },
      { name: WORDS('guest'), race: 'eldar', team: 1 }, { name: WORD('Watcher'), team: 2 }, { name: WORD('Second'), observer: true }] },
  { id: 2, name: WORDS('Lobby'), mode: WORDS('mode'), game: 'vanilla', map: '2p_meeting', players: [{ name: 'Ann', race: 'orks' }] },
], host: 'https://lobby.test' };

const ANSWERS = {
  c_status: { value: ME }, c_stream_up: { value: true }, 'c_api live': { value: LIVE_NOW }, 'c_api msgs': { value: CHAT },
  'c_api me': { value: { ok: true, rating: 1642.5, stats: { games: 48, wins: 29, losses: 19 } } },
  rooms_live: { value: ROOMS }, start_update: { reject: 'not now' }, launcher_check: { reject: 'not installed' },
};

// Each panel of the home view keeps room for its list (the chat's, the news', the Online block's), and stays inside
// its column unless the column scrolls.
function panelsInReach() {
  const bad = [];
  const h = (id) => document.getElementById(id).clientHeight;
  if (h('news') < 80) bad.push('the news list is ' + h('news') + ' px high');
  if (h('chMsgs') < 100) bad.push('the chat list is ' + h('chMsgs') + ' px high');
  if (h('onGroups') < 56) bad.push('the Online list is ' + h('onGroups') + ' px high');
  for (const col of document.querySelectorAll('#home > .col')) {
    const c = col.getBoundingClientRect();
    if (/auto|scroll/.test(getComputedStyle(col).overflowY)) continue;
    for (const part of col.children) {
      const r = part.getBoundingClientRect();
      if (!r.height || part.classList.contains('hidden')) continue;
      if (r.top < c.top - 1 || r.bottom > c.bottom + 1) bad.push(`#${part.id || part.className} leaves its column: ${Math.round(r.top)}-${Math.round(r.bottom)} in ${Math.round(c.top)}-${Math.round(c.bottom)}`);
    }
  }
  const footer = document.querySelector('footer').getBoundingClientRect();
  if (Math.round(footer.height) !== 76 || Math.round(footer.bottom) !== innerHeight) bad.push('the footer moved');
  return bad;
}

for (const lang of LANGS) {
  test(`long outside texts in ${lang}: each in its own box, no panel pushed out, at 1120×700 and 900×600`, async () => {
    const st = status({ lang, config: longCatalogue(), components: longComponents(), installed_version: '1.4.0-b1', installed_channel: 'beta',
      costs: { '1.4.0-b2': 1.5e8 } });
    const P = await openPage({ status: st, answers: ANSWERS });
    const { page } = P;
    try {
      const check = async (where) => {
        assert.deepEqual(await cutTexts(page, { own: true }), [], where);
      };
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        const size = `${w}x${h}`;
        await page.evaluate(() => reload());
        await page.clock.runFor(600);
        await screenshot(page, `long-home-${lang}-${size}`);
        await check(`${lang} ${size} home`);
        assert.deepEqual(await page.evaluate(panelsInReach), [], `${lang} ${size} home`);
        // The other events: each card shows whole in turn, and the box keeps to the card shown.
        for (let i = 0; i < 2; i++) {
          await page.click('#evBox .ev-side.next');
          await page.evaluate(() => Promise.all(document.querySelector('#evBox .ev-track').getAnimations().map((a) => a.finished)));
          await check(`${lang} ${size} event ${i + 2}`);
          assert.deepEqual(await page.evaluate(panelsInReach), [], `${lang} ${size} event ${i + 2}`);
        }
        await checkPopups(page, check, `${lang} ${size}`);
        await page.evaluate((msg) => toast(msg, true), WORD('Refusal') + ' ' + WORDS('why'));
        await screenshot(page, `long-notice-${lang}-${size}`);
        await check(`${lang} ${size} notice`);
        await page.evaluate(() => $('toast').classList.add('hidden'));
        await page.click('header .tab[data-view="addons"]');
        await screenshot(page, `long-addons-${lang}-${size}`);
        await check(`${lang} ${size} add-ons`);
        await page.click('header .tab[data-view="rooms"]');
        await settle(page);
        await screenshot(page, `long-lobbies-${lang}-${size}`);
        await check(`${lang} ${size} lobbies`);
        await page.click('header .tab[data-view="home"]');
        // Without a game: the setup guide with the catalogue's requirements above the chat.
        await P.setStatus({ ...st, game_found: false, config: { ...longCatalogue(), game: { requirements: WORD('Needs') + ' ' + WORDS('needs'), store_url: '' } } });
        await page.evaluate(() => reload());
        await screenshot(page, `long-setup-${lang}-${size}`);
        await check(`${lang} ${size} setup`);
        assert.deepEqual(await page.evaluate(panelsInReach), [], `${lang} ${size} setup`);
        await P.setStatus(st);
      }
      assert.deepEqual(P.problems.filter((p) => !/Failed to load resource/.test(p)), []);
    } finally { await P.close(); }
  });
}
