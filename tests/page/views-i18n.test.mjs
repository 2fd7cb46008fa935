// The home and Add-ons views in the five languages at the window's usual and smallest sizes, with the header's
// banners in each of their states, the players' chat, the player card and the Online block filled: every text the
// player can see is shown whole, and the screenshots are kept under page-artefacts/ for a look.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { openPage, closeServer, screenshot, settle, ROOT, T0 } from './support/browser.mjs';
import { status, catalogue, compStatus } from './support/fixtures.mjs';
import { relic } from './support/netcheck.mjs';
import { cutTexts, checkPopups } from './support/fit.mjs';

after(closeServer);

const LANGS = ['en', 'ru', 'es', 'fr', 'de'];
const SIZES = [[1120, 700], [900, 600]];
const iso = (min) => new Date(T0 + min * 60000).toISOString();

function richCatalogue() {
  return catalogue({
    channels: [
      { archive: false, badge: null, default: true, description: 'Stable', id: 'stable', name: 'Vorna 1.3.16', version: '1.3.16' },
      { archive: false, badge: { en: 'Beta', ru: 'Бета' }, default: false, description: 'Next season', id: 'beta', name: 'Vorna 1.4.0 beta', version: '1.4.0-b2' },
      { archive: true, badge: null, default: false, description: 'Last season', id: 'b1', name: 'Vorna 1.4.0 b1', version: '1.4.0-b1' },
    ],
    news: [
      { date: '2025-05-30', title: 'Vorna 1.3.16 is out', text: 'Balance changes for every race.\nNew maps.\nFaster loading.\nFixes.\nMore fixes.', url: 'https://site.test/p/1' },
      { date: '2025-05-12', title: 'Spring cup results', text: 'Congratulations to the winners!', url: null },
    ],
    events: [
      { id: 'a', title: 'Weekend cup', start: iso(-30), end: iso(120), place: 'EU', url: 'https://site.test/cup' },
      { id: 'b', title: '2v2 night', start: iso(45), info: ['Sign up in the lobby'] },
      { id: 'c', title: 'Caster show', start: iso(3 * 1440) },
    ],
    announcements: [{ id: 'a1', style: 'accent', url: 'https://site.test/a', text: 'The ladder season starts on Monday.', until: null }],
    links: [
      { url: 'https://discord.gg/vorna', title: 'Discord' }, { url: 'https://www.moddb.com/mods/vorna', title: 'ModDB' },
      { url: 'https://site.test/ladder', title: 'Ladder' }, { url: 'https://site.test/', title: 'Site' },
    ],
  });
}

function richComponents() {
  const opts = [
    { id: 'mode', name: { en: 'Connection mode' }, group: 'Net', on: true, choices: [{ value: 'auto', name: 'Automatic' }, { value: 'relay', name: 'Relay' }], value: 'auto' },
    { id: 'log', name: 'Write a connection log', group: 'Net', on: false, choices: [], value: '' },
  ];
  const c = (id, name, over = {}) => ({ ...compStatus(id, name, `${id}-1.2.0`, `${id}-1.1.0`), description: 'What it does, in one line.', ...over });
  return [
    c('zelgo', 'Zelgo netcode', { options: opts, home: true }),
    c('ulvastin', 'Ulvastin relay (beta)', { home: true, conflicts: ['Vorna_DLLs/Ulvastin.dll'] }),
    c('kimbraxo', 'Kimbraxo automatch', { enabled: false, installed: '' }),
    c('pikendrell', 'Pikendrell interface', { home: true }),
    c('ospelandri', 'Ospelandri minimap'),
    c('yastrel', 'Yastrel balance'),
    c('lab', 'Experimental pathing', { category: 'experiment', enabled: false, installed: '' }),
    c('misc', 'Misc tweaks'),
  ];
}

// The community part of the home view, filled: a signed-in player with a profile, a day of chat, and every group
// of the Online block.
const NOW = Math.floor((T0 + 1000) / 1000);
const ME = { avatar: '', configured: true, local_found: true, local_name: 'Tester', name: 'Tester', signed_in: true, steam: '700' };
const CHAT = { msgs: [
  { id: 1, room: 'all', steam: '11', name: 'Kommandant', avatar: '', text: 'Anyone for a 2v2 on city ruins?', ts: NOW - 26 * 3600 },
  { id: 2, room: 'all', steam: '700', name: 'Tester', avatar: '', text: '@Kommandant yes, in five minutes', ts: NOW - 600 },
] };
const LIVE_NOW = {
  now: NOW, host: 'https://ladder.test',
  users: { 1: { name: 'Seeker', rating: 1510.4 }, 2: { name: 'Busy', rating: 1234.7 }, 3: { name: 'Other' }, 4: { name: 'Idle', rating: 990 } },
  searching: [{ steam: '1', mode: '1v1', race: 't_tau', since: NOW - 120 }],
  ingame: [{ id: 'm1', mode: '1v1', map: '4p_city_ruins', state: 'playing', started: NOW - 600,
    team1: [{ steam: '2', race: 'eldar' }], team2: [{ steam: '3', race: 'orks' }], watchers: ['4'] }],
  launcher: [{ steam: '4', state: 'menu' }],
};
const COMMUNITY = {
  c_status: { value: ME }, c_stream_up: { value: true }, 'c_api live': { value: LIVE_NOW }, 'c_api msgs': { value: CHAT },
  'c_api me': { value: { ok: true, rating: 1642.5, stats: { games: 48, wins: 29, losses: 19 } } },
};

// Texts of others that are cut on purpose (shown whole in their title): players' names. Of ours, the news text is
// cut at four lines with its Read all beside it.
const CUT_ON_PURPOSE = '.nm, .me-name, .ch-n, .n-text';

// The header's banners, each state drawn over the status as it is: the catalogue's link to a newer launcher, the
// updater's offer with its button, its download, the warning against the game folder, and the forwarding offer
// (alone and under the launcher's offer).
const FOUND = { notes: null, version: '1.4.12', installing: false, pct: '' };
const BANNERS = {
  link: { launcher_update: { version: '1.4.12', text: null, url: 'https://dl.test/launcher' } },
  offer: { lu: FOUND },
  updating: { lu: { ...FOUND, installing: true, pct: '100%' } },
  inGameDir: { in_game_dir: true, launcher_update: { version: '1.4.12', text: null, url: 'https://dl.test/launcher' }, lu: FOUND },
  forwarding: { fwd: true },
  both: { lu: FOUND, fwd: true },
};
async function drawBanner(page, b) {
  await page.evaluate(([st, trouble]) => {
    LU = st.lu || null;
    FWD = st.fwd ? trouble : null;
    S.in_game_dir = !!st.in_game_dir;
    S.launcher_update = st.launcher_update || null;
    S.components = S.components.filter((c) => c.id !== 'zelgo_fwd');
    if (st.fwd) S.components.push({ category: 'network', conflicts: [], description: null, enabled: false, home: false, id: 'zelgo_fwd', installed: '', latest: '1.0.0', name: 'Forwarding', options: [] });
    render();
  }, [b, relic({ closed: 1, relays_ms: [40, -1, 250], problem: true, stream_ok: false, stream_kb: 5, why: '' })]);
}

const VARIANTS = {
  returning: { installed_version: '1.4.0-b1', installed_channel: 'beta', costs: { '1.4.0-b2': 1.5e8, '1.3.16': 0 } },
  noGame: { game_found: false, steam_found: false, game_dir: null, installed_version: '', installed_channel: '' },
  install: { installed_version: '', installed_channel: '' },
  busy: { busy: true },
  running: { game_running: true },
};

// Every visible button and label of the page's own that is cut or runs out of its box.
function overflowReport() {
  const bad = [];
  const name = (el) => `${el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + String(el.className).split(' ')[0]} "${el.textContent.trim().slice(0, 40)}"`;
  const sel = 'button, label, h2, h3, .tag, .chip, .ev-tag, .cost, .vb-sub, .cat-name, .cat-n, .a-opts-h, .opt-gh, .ver-h, ' +
    '.vr-note, .ver-warn, #updText, .a-note, .a-ver, .a-conf, .n-date, .setup p, .ev-date span, .ev-count';
  for (const el of document.querySelectorAll(sel)) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || el.closest('.hidden')) continue;
    // Of the slider's cards only the one shown counts; the others wait beside it, out of view.
    const card = el.closest('.ev-card');
    if (card && [...card.parentNode.children].indexOf(card) !== EV.i) continue;
    if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) bad.push('cut: ' + name(el));
    const box = el.parentElement.closest('.panel, .setup, .upd-box, .ver-list, .pop, header, footer, .ev-view, .addon, .col');
    if (!box) continue;
    const b = box.getBoundingClientRect();
    // Inside a scrolling list only the sides count: the list scrolls what is below.
    const scrolls = !!el.closest('.news-list, .addon-list, .addon-all, .ver-list, .on-groups, .ch-msgs, .col-right');
    if (r.left < b.left - 1 || r.right > b.right + 1 || (!scrolls && (r.top < b.top - 1 || r.bottom > b.bottom + 1))) bad.push('out: ' + name(el) + JSON.stringify([r, b]));
  }
  return bad;
}

for (const lang of LANGS) {
  test(`the home and Add-ons views in ${lang}: nothing of ours overflows at 1120×700 and 900×600`, async () => {
    const base = { lang, config: richCatalogue(), components: richComponents() };
    const P = await openPage({ status: status({ ...base, ...VARIANTS.returning }),
      answers: { start_update: { reject: 'not now' }, launcher_check: { reject: 'not installed' }, ...COMMUNITY } });
    const { page } = P;
    try {
      const check = async (where) => {
        assert.deepEqual(await page.evaluate(overflowReport), [], where);
        assert.deepEqual(await cutTexts(page, { skip: CUT_ON_PURPOSE }), [], where);
      };
      await page.evaluate(() => { COMP_CHG.zelgo = 'ver'; COMP_CHG.pikendrell = 'opts'; COMP_CHG.misc = 'new'; });
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        const size = `${w}x${h}`;
        for (const [variant, over] of Object.entries(VARIANTS)) {
          await P.setStatus(status({ ...base, ...VARIANTS.returning, ...over }));
          await page.evaluate(() => reload());
          if (variant === 'busy') {
            await P.emit('progress', { phase: 'download', file: 'data/core.sga', bytes_done: 5e7, bytes_total: 1.2e8, downloaded: 5e7, reused: 1e7, from_cache: 0, mirror: 'https://mirror.test/' });
          }
          await check(`${lang} ${size} ${variant} home`);
          if (variant === 'noGame') await screenshot(page, `setup-${lang}-${size}`);
          if (variant !== 'returning') continue;
          await screenshot(page, `home-${lang}-${size}`);
          for (const [name, b] of Object.entries(BANNERS)) {
            await drawBanner(page, b);
            await check(`${lang} ${size} banner ${name}`);
            await screenshot(page, `banner-${name}-${lang}-${size}`);
          }
          await drawBanner(page, {});
          await checkPopups(page, check, `${lang} ${size}`);
          await page.click('header .tab[data-view="addons"]');
          await check(`${lang} ${size} add-ons`);
          await screenshot(page, `addons-${lang}-${size}`);
          await page.click('header .tab[data-view="home"]');
        }
      }
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  });
}

test('every text key of the home and add-on views is in all five tables', async () => {
  const keys = new Set();
  for (const f of ['home.js', 'addons.js']) {
    const src = await readFile(join(ROOT, 'ui', 'views', f), 'utf8');
    for (const m of src.matchAll(/\bt\('([A-Za-z_]+)'[,)]/g)) keys.add(m[1]);
  }
  for (const k of ['cat_network', 'cat_interface', 'cat_gameplay', 'cat_experiment', 'cat_other', 'chipNew', 'chipUpdated', 'chipOpts',
    'newsRelPatches', 'newsRelLauncher', 'noNews', 'connecting', 'newsLess', 'newsAll', 'allAddons', 'updateNow', 'components', 'news']) keys.add(k);
  const P = await openPage({ status: status() });
  try {
    const missing = await P.page.evaluate((ks) => Object.keys(LANG_NAMES).flatMap((l) => ks.filter((k) => !T[l][k]).map((k) => `${l}.${k}`)), [...keys]);
    assert.deepEqual(missing, []);
    // Each translation keeps the placeholders of its English text.
    const wrong = await P.page.evaluate((ks) => {
      const ph = (s) => (s.match(/\{\w+\}/g) || []).sort().join();
      return Object.keys(LANG_NAMES).flatMap((l) => ks.filter((k) => T[l][k] && ph(T[l][k]) !== ph(T.en[k])).map((k) => `${l}.${k}`));
    }, [...keys]);
    assert.deepEqual(wrong, []);
  } finally { await P.close(); }
});
