// The home view: news, events slider, announcements, footer links, setup guide, version picker, update offer.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, T0 } from './support/browser.mjs';
import { status, catalogue } from './support/fixtures.mjs';

after(closeServer);

// Replaces the fixture status and draws it, as a status read does.
async function show(P, over) {
  await P.setStatus(status(over));
  await P.page.evaluate(() => reload());
}
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const visible = (page, sel) => page.$$eval(sel, (els) => els.filter((e) => e.offsetParent !== null).length);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);

// ---- news --------------------------------------------------------------------------------------------------

const POSTS = [
  { date: '2025-05-20', title: 'Vorna 1.3.16 is out', text: 'Big release', url: 'https://site.test/Vorna/' },
  { date: '2025-05-20', title: 'Hotfix 1.3.15', text: 'Small fix', url: 'https://site.test/news/2' },
  { date: '2025-04-01', title: { en: 'Spring', ru: 'Весна' }, text: null, url: 'javascript:alert(1)' },
];
const RELEASES = [
  { date: '2025-05-20', ts: '2025-05-20T10:00:00Z', title: 'v1.3.16', version: '1.3.16', kind: 'launcher', items: ['told by a post'], items_ru: [] },
  { date: '2025-05-20', ts: '2025-05-20T09:00:00Z', title: 'Patches', version: '1.3.16', kind: 'patches', items: ['a', 'b', 'c', 'd'], items_ru: ['а'] },
  { date: '2025-05-25', ts: '2025-05-25T08:00:00Z', title: 'v1.4.0', version: '1.4.0', kind: 'launcher', items: [], items_ru: [] },
  { date: '2025-05-20', ts: '2025-05-20T12:00:00Z', title: 'Tools', version: '', kind: 'patches', items: [], items_ru: [] },
];

test('news: posts and release notes merged, a launcher version told by a post dropped, newest first, at most 12', async () => {
  const P = await openPage({ status: status({ config: catalogue({ news: POSTS }), release_news: RELEASES }) });
  const { page } = P;
  try {
    assert.deepEqual(await texts(page, '#news .n-title'),
      ['Launcher 1.4.0', 'Add-ons 1.3.16', 'Vorna 1.3.16 is out', 'Hotfix 1.3.15', 'Tools', 'Spring']);
    // Only http(s) links that are not the mod's front page of a site get a link button.
    const links = await page.$$eval('#news .n-item', (els) => els.map((e) => !!e.querySelector('.n-link')));
    assert.deepEqual(links, [false, false, false, true, false, false]);
    assert.deepEqual(await texts(page, '#news .n-date'), ['May 25', 'May 20', 'May 20', 'May 20', 'May 20', 'April 1']);
    await page.click('#news .n-link');
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url), ['https://site.test/news/2']);

    // In Russian the release's Russian items are shown and the catalogue's Russian title.
    await show(P, { lang: 'ru', config: catalogue({ news: POSTS }), release_news: RELEASES });
    assert.deepEqual(await texts(page, '#news .n-title'),
      ['Лаунчер 1.4.0', 'Дополнения 1.3.16', 'Vorna 1.3.16 is out', 'Hotfix 1.3.15', 'Tools', 'Весна']);
    assert.deepEqual(await texts(page, '#news .n-item:nth-child(2) li'), ['а']);

    // Thirteen items: the oldest goes.
    const many = Array.from({ length: 13 }, (_, k) => ({ date: `2025-05-${String(k + 10).padStart(2, '0')}`, title: `Post ${k}`, text: 'x', url: null }));
    await show(P, { config: catalogue({ news: many }), release_news: [] });
    const titles = await texts(page, '#news .n-title');
    assert.equal(titles.length, 12);
    assert.equal(titles[0], 'Post 12');
    assert.equal(titles[11], 'Post 1');

    await show(P, { config: catalogue({ news: [] }), release_news: [] });
    assert.equal(await page.textContent('#news'), 'No news yet');
    await show(P, { config: null, config_loaded: false, release_news: [] });
    assert.equal(await page.textContent('#news'), 'Connecting to the update server…');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('news folds: shown for a text past four lines or a list past three items; open and close keep across drawings', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    const lines = (n) => Array.from({ length: n }, (_, k) => `Line ${k + 1}`).join('\n');
    const post = (text) => ({ config: catalogue({ news: [{ date: '2025-05-01', title: 'N', text, url: null }] }), release_news: [] });
    const release = (items) => ({ config: catalogue({ news: [] }), release_news: [{ date: '2025-05-01', ts: 'x', title: 'R', version: '', kind: 'patches', items, items_ru: [] }] });
    for (const [name, over, fold, shownItems] of [
      ['a text of five lines', post(lines(5)), true, 0],
      ['a text of three lines', post(lines(3)), false, 0],
      ['a list of four items', release(['a', 'b', 'c', 'd']), true, 3],
      ['a list of three items', release(['a', 'b', 'c']), false, 3],
    ]) {
      await show(P, over);
      assert.equal(await visible(page, '#news .n-fold'), fold ? 1 : 0, name);
      assert.equal((await texts(page, '#news li')).length, shownItems, name);
    }
    // Unfolding shows every item and reads Collapse; it survives a redraw; folding again returns.
    await show(P, { config: catalogue({ news: [] }), release_news: [{ date: '2025-05-01', ts: 'x', title: 'R', version: '', kind: 'patches', items: ['a', 'b', 'c', 'd', 'e'], items_ru: [] }] });
    assert.equal(await page.textContent('#news .n-fold'), 'Read all');
    await page.click('#news .n-fold');
    assert.deepEqual(await texts(page, '#news li'), ['a', 'b', 'c', 'd', 'e']);
    await page.evaluate(() => reload());
    assert.equal(await page.textContent('#news .n-fold'), 'Collapse');
    assert.equal(await page.evaluate(() => document.querySelector('#news .n-item').classList.contains('open')), true);
    await page.click('#news .n-fold');
    assert.deepEqual(await texts(page, '#news li'), ['a', 'b', 'c']);
    // While another view shows, nothing is measured and the buttons keep their state.
    await page.click('header .tab[data-view="addons"]');
    await page.evaluate(() => reload());
    assert.equal(await page.evaluate(() => document.querySelector('#news .n-fold').classList.contains('hidden')), false);
  } finally { await P.close(); }
});

// ---- events ------------------------------------------------------------------------------------------------

const NOW = T0 + 1000;  // the page's paused clock
const iso = (min) => new Date(NOW + min * 60000).toISOString();
const ev = (id, start, end, extra = {}) => ({ id, title: 'Event ' + id, start, ...(end === undefined ? {} : { end }), ...extra });

test('event tags and the 14-day window follow the clock', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    for (const [name, event, want] of [
      ['started yesterday, ends tomorrow', ev('a', iso(-1440), iso(1440)), 'on now'],
      ['starts in 30 minutes', ev('b', iso(30)), 'in 30 min'],
      ['starts in 12 seconds', ev('c', iso(0.2)), 'in 1 min'],
      ['starts in 90 minutes', ev('d', iso(90)), 'in 2 h'],
      ['starts in 150 minutes', ev('e', iso(150)), ''],
      ['starts in 13 days', ev('f', iso(13 * 1440)), ''],
      ['starts in 15 days', ev('g', iso(15 * 1440)), null],
      ['ended an hour ago', ev('h', iso(-120), iso(-60)), null],
      ['unreadable start', ev('i', 'next friday'), null],
      ['unreadable end, started an hour ago', ev('j', iso(-60), 'later'), null],
      ['unreadable end, starts in an hour', ev('k', iso(60), 'later'), 'in 1 h'],
    ]) {
      await show(P, { config: catalogue({ events: [event] }) });
      if (want === null) {
        assert.equal(await hidden(page, 'evBox'), true, name);
        continue;
      }
      assert.equal(await hidden(page, 'evBox'), false, name);
      assert.equal(await page.evaluate(() => document.querySelector('#evBox .ev-tag')?.textContent ?? ''), want, name);
    }
    // The date block: day, short month without its dot, time; in Russian too.
    await show(P, { config: catalogue({ events: [ev('x', '2025-06-01T12:30:00Z', undefined, { place: 'EU server' })] }) });
    assert.deepEqual(await texts(page, '#evBox .ev-date > *'), ['1', 'Jun', '12:30 PM']);
    assert.deepEqual(await texts(page, '#evBox .ev-info'), ['in 30 minEU server']);
    await show(P, { lang: 'ru', config: catalogue({ events: [ev('x', '2025-06-01T12:30:00Z')] }) });
    assert.deepEqual(await texts(page, '#evBox .ev-date > *'), ['1', 'июн', '12:30']);
    await show(P, { lang: 'de', config: catalogue({ events: [ev('x', '2025-06-01T12:30:00Z')] }) });
    assert.deepEqual(await texts(page, '#evBox .ev-date > *'), ['1', 'Juni', '12:30']);
    // The slider is redrawn every minute, so the countdown moves without a status read.
    await show(P, { config: catalogue({ events: [ev('y', iso(30))] }) });
    await page.clock.runFor(5 * 60000);
    assert.equal(await page.textContent('#evBox .ev-tag'), 'in 25 min');
  } finally { await P.close(); }
});

// The first date format costs the web view its whole Intl set-up in the first drawing: a returning start draws the
// dates it drew before from the texts kept then, and formats none.
test('a returning start draws the news and event dates it drew before without formatting any', async () => {
  const iso = (min) => new Date(T0 + min * 60000).toISOString();
  const cfg = catalogue({ news: POSTS, events: [{ id: 'a', title: 'Cup', start: iso(-30), end: iso(60) }, { id: 'b', title: 'Night', start: iso(3 * 1440 + 7) }] });
  for (const lang of ['en', 'ru', 'de']) {
    const P = await openPage({ status: status({ lang, config: cfg, release_news: RELEASES }) });
    const { page } = P;
    try {
      const dates = () => page.evaluate(() => ({
        news: [...document.querySelectorAll('#news .n-date')].map((e) => e.textContent),
        events: [...document.querySelectorAll('#evBox .ev-date')].map((e) => e.textContent),
      }));
      const first = await dates();
      assert.ok(first.news.every(Boolean) && first.events.length === 2 && first.events.every((t) => /\d{2}/.test(t)), JSON.stringify(first));
      await page.clock.runFor(1500);
      // The next start: no date format can be made at all.
      await page.addInitScript(() => { Intl.DateTimeFormat = function () { throw new Error('no date format at this start'); }; });
      await page.reload();
      await page.waitForFunction(() => typeof S !== 'undefined' && S !== null);
      await settle(page);
      assert.deepEqual(await dates(), first, lang);
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  }
});

test('events slider: count, wrap-around arrows, swipes; one event has neither; info lines; the source', async () => {
  const fromFeed = [ev('feed', iso(-10), iso(100))];
  const P = await openPage({ status: status({ config: catalogue({ events: null }) }), answers: { events_get: [{ value: { events: fromFeed } }, { reject: 'offline' }] } });
  const { page } = P;
  try {
    // Without a catalogue list, the events document's list is used.
    assert.deepEqual(await texts(page, '#evBox .ev-title'), ['Event feed']);
    assert.equal(await visible(page, '#evBox .ev-side'), 0);
    // A refused reload keeps the list.
    await page.clock.runFor(15 * 60000);
    await settle(page);
    assert.equal((await P.calls('events_get')).length, 2);
    assert.deepEqual(await texts(page, '#evBox .ev-title'), ['Event feed']);
    // An empty catalogue list hides the slider although the document has events.
    await show(P, { config: catalogue({ events: [] }) });
    assert.equal(await hidden(page, 'evBox'), true);

    // The clock moved on by 15 minutes above.
    const at = (min) => iso(15 + min);
    const three = [
      ev('c', at(90), undefined, { info: ['one', 'two', 'three', 'four'], url: 'https://ev.test/c' }),
      ev('a', at(-5), at(60), { info: { ru: ['раз'], en: ['first'] } }),
      ev('b', at(30), undefined, { info: {}, place: { en: 'Arena' } }),
    ];
    await show(P, { config: catalogue({ events: three }) });
    assert.deepEqual(await texts(page, '#evBox .ev-title'), ['Event a', 'Event b', 'Event c']);
    assert.deepEqual(await texts(page, '#evBox .ev-card:nth-child(3) .ev-info'), ['in 2 hone', 'two', 'three']);
    assert.deepEqual(await texts(page, '#evBox .ev-card:nth-child(1) .ev-info'), ['on nowfirst']);
    assert.deepEqual(await texts(page, '#evBox .ev-card:nth-child(2) .ev-info'), ['in 30 minArena']);
    const pos = () => page.evaluate(() => [document.querySelector('#evBox .ev-count').textContent, document.querySelector('#evBox .ev-track').style.transform]);
    assert.deepEqual(await pos(), ['1 / 3', 'translateX(0%)']);
    await page.click('#evBox .ev-side.next');
    assert.deepEqual(await pos(), ['2 / 3', 'translateX(-100%)']);
    await page.click('#evBox .ev-side.prev');
    await page.click('#evBox .ev-side.prev');
    assert.deepEqual(await pos(), ['3 / 3', 'translateX(-200%)']);
    await page.click('#evBox .ev-side.next');
    assert.deepEqual(await pos(), ['1 / 3', 'translateX(0%)']);
    // The position survives a redraw.
    await page.click('#evBox .ev-side.next');
    await page.evaluate(() => reload());
    assert.equal((await pos())[0], '2 / 3');

    const box = await page.$eval('#evBox .ev-view', (el) => { const r = el.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
    const drag = async (dx) => {
      await page.mouse.move(box.x, box.y);
      await page.mouse.down();
      await page.mouse.move(box.x + dx, box.y, { steps: 4 });
      await page.mouse.up();
    };
    await drag(-60);  // to the left: the next card
    assert.equal((await pos())[0], '3 / 3');
    await drag(60);   // to the right: the previous one
    assert.equal((await pos())[0], '2 / 3');
    await drag(30);   // too short
    assert.equal((await pos())[0], '2 / 3');
    // The link button opens the event's url.
    await page.click('#evBox .ev-side.next');
    await page.click('#evBox .ev-card:nth-child(3) .ev-link');
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url), ['https://ev.test/c']);

    // One event: no arrows, no count, and a swipe does nothing.
    await show(P, { config: catalogue({ events: [three[1]] }) });
    assert.equal(await visible(page, '#evBox .ev-side'), 0);
    assert.equal(await page.$('#evBox .ev-count'), null);
    await drag(-60);
    assert.equal(await page.evaluate(() => EV.i), 0);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

// An unsigned events document chooses at most a web page: a steam:// link would start the game with its
// writer's arguments, a line break or space would cut the opener's command line into more arguments.
const HOSTILE_LINKS = [
  'steam://run/56400//-dev +exec evil.cfg/', 'steam://store/56400', 'https://e.example/a\n--new-window file:///etc/passwd',
  'https://e.example/' + 'a'.repeat(100000), 'https://e.example/a b', 'javascript:alert(1)', 'file:///etc/passwd',
  'data:text/html,x', 'smb://host/share', 'ftp://x.test/', '-https://x.test/', 'HTTPS://x.test/', '/etc/passwd', 42,
];

test('events from outside link only to web pages', async () => {
  const events = HOSTILE_LINKS.map((url, k) => ev('h' + k, iso(10 + k), undefined, { url }));
  events.push(ev('web', iso(100), undefined, { url: 'https://ev.test/ok' }));
  const P = await openPage({ status: status({ config: catalogue({ events: null }) }), answers: { events_get: { value: { events } } } });
  const { page } = P;
  try {
    assert.equal((await texts(page, '#evBox .ev-title')).length, events.length);
    const withLink = await page.$$eval('#evBox .ev-card', (cs) => cs.filter((c) => c.querySelector('.ev-link')).map((c) => c.querySelector('.ev-title').textContent));
    assert.deepEqual(withLink, ['Event web']);
    await page.evaluate(() => { EV.i = EV.n - 1; renderEvents(); });
    await page.click('#evBox .ev-card:last-child .ev-link');
    // The page's own opener holds to the same rule, whoever calls it.
    await page.evaluate((links) => links.forEach((u) => open(u)), HOSTILE_LINKS);
    await settle(page);
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url), ['https://ev.test/ok']);
  } finally { await P.close(); }
});

// ---- announcements and footer links ------------------------------------------------------------------------

test('announcements: until today (UTC) still shows, dismissed stay away, style classes from the known set only', async () => {
  const anns = [
    { id: 'old', style: 'accent', url: null, text: 'Yesterday', until: '2025-05-31' },
    { id: 'today', style: 'warning', url: 'https://site.test/a', text: 'Today', until: '2025-06-01' },
    { id: 'gone', style: null, url: null, text: 'Dismissed', until: null },
    { id: 'hidden-style', style: 'hidden', url: null, text: 'Style hidden', until: '' },
    { id: 'quote', style: 'x" onclick="alert(1)', url: null, text: 'Style injected', until: '' },
    { id: null, style: 'accent', url: null, text: { en: 'No id', de: 'Ohne' }, until: null },
  ];
  const P = await openPage({ status: status({ config: catalogue({ announcements: anns }), dismissed: ['gone'] }) });
  const { page } = P;
  try {
    const drawn = () => page.$$eval('#announcements .ann', (els) => els.map((e) => [e.className, e.querySelector('.ann-text').textContent, !!e.querySelector('.ann-x')]));
    assert.deepEqual(await drawn(), [
      ['ann warning link', 'Today', true],
      ['ann', 'Style hidden', true],
      ['ann', 'Style injected', true],
      ['ann accent', 'No id', false],
    ]);
    // A click on the text opens the link; one without a link opens nothing.
    await page.click('#announcements .ann.warning .ann-text');
    await page.click('#announcements .ann.accent');
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url), ['https://site.test/a']);
    // Closing stores the id and reads the status: the announcement is gone for good; the click opens nothing.
    await page.click('#announcements .ann.warning .ann-x');
    await settle(page);
    assert.deepEqual((await P.calls('set_setting')).map((c) => c.args), [{ key: 'dismiss', value: 'today' }]);
    assert.deepEqual((await drawn()).map((d) => d[1]), ['Style hidden', 'Style injected', 'No id']);
    assert.equal((await P.calls('open_url')).length, 1);
  } finally { await P.close(); }
});

test('footer links: one button per link with the project\'s icon for its kind, the url as tooltip', async () => {
  const links = [
    { url: 'https://discord.gg/vorna', title: 'Discord' },
    { url: 'https://www.moddb.com/mods/vorna', title: { en: 'ModDB' } },
    { url: 'https://site.test/ladder/top', title: 'Ladder' },
    { url: 'https://site.test/', title: 'Site' },
  ];
  const P = await openPage({ status: status({ config: catalogue({ links }) }) });
  const { page } = P;
  try {
    const kind = (u) => page.evaluate((x) => Object.keys(ICONS).find((k) => ICONS[k] === linkIcon(x)), u);
    for (const [url, want] of [
      ['https://discord.gg/x', 'discord'], ['HTTPS://DISCORD.COM/invite', 'discord'], ['https://moddb.com/m', 'page'],
      ['https://s.test/stats', 'chart'], ['https://s.test/ladder?x=1', 'chart'], ['https://s.test/stats/', 'chart'],
      ['https://s.test/statsx', 'link'], ['https://s.test/ladder_2', 'link'], ['https://s.test/', 'link'], ['', 'link'],
    ]) assert.equal(await kind(url), want, url);
    const buttons = await page.$$eval('#footLinks button', (bs) => bs.map((b) => [b.textContent, b.title, !!b.querySelector('svg')]));
    assert.deepEqual(buttons, [
      ['Discord', 'https://discord.gg/vorna', true], ['ModDB', 'https://www.moddb.com/mods/vorna', true],
      ['Ladder', 'https://site.test/ladder/top', true], ['Site', 'https://site.test/', true],
    ]);
    await page.click('#footLinks button:nth-child(3)');
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url), ['https://site.test/ladder/top']);
  } finally { await P.close(); }
});

// ---- setup guide -------------------------------------------------------------------------------------------

test('setup guide: shown without a game folder, its four actions, gone after a search that finds the game', async () => {
  const noGame = { game_found: false, game_dir: null, installed_version: '', installed_channel: '' };
  const P = await openPage({ status: status({ ...noGame, steam_found: false }) });
  const { page } = P;
  try {
    for (const [name, over, buttons, text] of [
      ['no Steam', { steam_found: false }, ['Install Steam', 'Get it on Steam', 'Browse…', 'Search again'], 'Vorna Mod is installed on top of the Steam version of the game.'],
      ['Steam without the game', { steam_found: true }, ['Get it on Steam', 'Browse…', 'Search again'], 'Vorna Mod is installed on top of the Steam version of the game.'],
      ['the catalogue\'s requirements', { steam_found: true, config: catalogue({ game: { requirements: { en: 'Needs the Steam game.' }, store_url: 'https://store.test/56400' } }) }, ['Get it on Steam', 'Browse…', 'Search again'], 'Needs the Steam game.'],
      ['no catalogue', { steam_found: true, config: null, config_loaded: false }, ['Get it on Steam', 'Browse…', 'Search again'], 'Vorna Mod is installed on top of the Steam version of the game.'],
    ]) {
      await show(P, { ...noGame, ...over });
      assert.equal(await hidden(page, 'setup'), false, name);
      assert.equal(await page.textContent('#setup h3'), 'Dawn of War II: Retribution not found', name);
      assert.equal(await page.textContent('#setup p'), text, name);
      assert.deepEqual(await texts(page, '#setup button'), buttons, name);
    }
    // Each action: the store link (the catalogue's, else Steam's own), the Steam download page, the folder pick.
    await page.click('#getGame');
    await show(P, { ...noGame, steam_found: false });
    await page.click('#getGame');
    await page.click('#getSteam');
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args.url),
      ['steam://store/56400', 'steam://store/56400', 'https://store.steampowered.com/about/']);
    await show(P, { ...noGame, config: catalogue({ game: { requirements: null, store_url: 'https://store.test/56400' } }) });
    await page.click('#getGame');
    assert.equal((await P.calls('open_url')).pop().args.url, 'https://store.test/56400');
    await P.answer('pick_game_dir', { reject: 'DOW2.exe is not in this folder' });
    await page.click('#pick');
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'DOW2.exe is not in this folder');
    // Search again reads the status: the native side now finds the game.
    await P.setStatus(status());
    await page.click('#rescan');
    await settle(page);
    assert.equal(await hidden(page, 'setup'), true);
    assert.equal(await page.textContent('#setup'), '');
  } finally { await P.close(); }
});

// ---- version picker ----------------------------------------------------------------------------------------

const ARCHIVED = { archive: true, badge: null, default: false, description: 'Last season', id: 'old', name: 'Vorna 1.2', version: '1.2.0' };

test('version picker: rows with tag, note and cost; the archive; the installed row; a choice switches', async () => {
  const cfg = catalogue();
  cfg.channels.push(ARCHIVED);
  const P = await openPage({ status: status({ config: cfg, costs: { '1.4.0-b2': 5.12e8, '1.2.0': 0 } }) });
  const { page } = P;
  try {
    const rows = () => page.$$eval('#verList > *', (els) => els.map((e) => e.classList.contains('ver-h') ? ['head', e.textContent] : [
      e.querySelector('.vr-name').textContent, e.querySelector('.tag')?.textContent ?? '', e.querySelector('.vr-note')?.textContent ?? '',
      e.querySelector('.cost').textContent, e.querySelector('.cost').classList.contains('ok'), e.getAttribute('aria-disabled') === 'true', e.classList.contains('installed'),
    ]));
    assert.deepEqual(await rows(), [
      ['head', 'Versions'],
      ['Vorna 1.3.16', 'Main', 'the lobbies play this', '✓', true, true, true],
      ['Vorna 1.4.0 beta', 'Beta', 'Next', 'up to 512.0 MB', false, false, false],
      ['head', 'Archive'],
      ['Vorna 1.2', '', 'Last season', 'instant', true, false, false],
    ]);
    assert.equal(await page.getAttribute('#verList .ver-row.installed .cost', 'title'), 'installed');
    await show(P, { config: cfg, costs: {} });
    assert.deepEqual((await rows()).map((r) => (r[0] === 'head' ? r[1] : r[3])), ['Versions', '✓', 'needs a download', 'Archive', 'needs a download']);

    // Opening, closing: the button toggles; a click inside the list keeps it; elsewhere or Escape closes.
    assert.equal(await hidden(page, 'verList'), true);
    await page.click('#verBtn');
    assert.equal(await hidden(page, 'verList'), false);
    await page.click('#verList .ver-h');
    assert.equal(await hidden(page, 'verList'), false);
    await page.click('#news');
    assert.equal(await hidden(page, 'verList'), true);
    await page.click('#verBtn');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, 'verList'), true);
    await page.click('#verBtn');
    await page.click('#verBtn');
    assert.equal(await hidden(page, 'verList'), true);

    await page.click('#verBtn');
    await page.click('#verList .ver-row:nth-of-type(2)');
    await settle(page);
    assert.equal(await hidden(page, 'verList'), true);
    assert.deepEqual((await P.calls('switch_to')).map((c) => c.args), [{ id: 'beta' }]);
    assert.equal(await page.textContent('#statusText'), 'Switching to Vorna 1.4.0 beta…');
    // During the switch the picker shows the channel coming in, never the one being replaced as installed.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#verBtn b, #verBtn span')].map((e) => e.textContent)),
      ['Vorna 1.4.0 beta', 'switching…']);
    assert.equal(await page.$eval('#verList .ver-row.coming .vr-name', (e) => e.textContent), 'Vorna 1.4.0 beta');
    assert.equal(await page.$eval('#verList .ver-row.coming .cost', (e) => e.textContent), 'switching…');
  } finally { await P.close(); }
});

test('version picker: the installed channel by version and id, the locks, the button and the warning', async () => {
  const twins = catalogue({ channels: [
    { archive: false, badge: null, default: true, description: null, id: 'a', name: 'Twin A', version: '1.0' },
    { archive: false, badge: null, default: false, description: null, id: 'b', name: 'Twin B', version: '1.0' },
  ] });
  const P = await openPage({ status: status({ config: twins, installed_version: '1.0', installed_channel: 'b', main_channel: 'a', channel: 'b' }) });
  const { page } = P;
  try {
    const installedName = () => page.$eval('#verList .ver-row.installed .vr-name', (e) => e.textContent);
    assert.equal(await installedName(), 'Twin B');
    assert.equal(await page.textContent('#verWarn'), 'You play Twin B — the lobbies play Twin A');
    await show(P, { config: twins, installed_version: '1.0', installed_channel: 'gone', main_channel: 'a', channel: 'a' });
    assert.equal(await installedName(), 'Twin A');
    assert.equal(await hidden(page, 'verWarn'), true);

    // Every row is locked while busy, while the game runs, without the game or without a catalogue.
    for (const [name, over, locked] of [
      ['idle', {}, false], ['busy', { busy: true }, true], ['game running', { game_running: true }, true],
      ['no game folder', { game_found: false }, true], ['no catalogue loaded', { config_loaded: false }, true],
    ]) {
      await show(P, over);
      const rows = await page.$$eval('#verList .ver-row', (rs) => rs.map((r) => r.getAttribute('aria-disabled') === 'true'));
      assert.deepEqual(rows, [true, locked], name);
    }

    const button = () => page.evaluate(() => ({
      name: document.querySelector('#verBtn .vb-name').textContent, sub: document.querySelector('#verBtn .vb-sub').textContent,
      ok: document.querySelector('#verBtn .vb-sub').classList.contains('ok'), disabled: document.getElementById('verBtn').getAttribute('aria-disabled') === 'true',
    }));
    for (const [name, over, want] of [
      ['installed', {}, { name: 'Vorna 1.3.16', sub: '✓ installed', ok: true, disabled: false }],
      ['nothing installed: the main channel', { installed_version: '', installed_channel: '' }, { name: 'Vorna 1.3.16', sub: 'not installed', ok: false, disabled: false }],
      ['a version no channel carries', { installed_version: '1.2.9', installed_channel: 'old' }, { name: 'Vorna 1.2.9', sub: '✓ installed', ok: true, disabled: false }],
      ['a version not starting with a digit', { installed_version: 'legacy', installed_channel: '' }, { name: 'legacy', sub: '✓ installed', ok: true, disabled: false }],
      ['nothing installed, no main channel', { installed_version: '', installed_channel: '', main_channel: '' }, { name: '—', sub: 'not installed', ok: false, disabled: false }],
      ['no channels', { config: catalogue({ channels: [] }) }, { name: 'Vorna 1.3.16', sub: '✓ installed', ok: true, disabled: true }],
    ]) {
      await show(P, over);
      assert.deepEqual(await button(), want, name);
    }
  } finally { await P.close(); }
});

// ---- update offer ------------------------------------------------------------------------------------------

test('update offer: when it shows, its text with one-pass placeholders, its cost, and its button', async () => {
  const older = { installed_version: '1.3.15', installed_channel: 'stable', costs: { '1.3.16': 3.4e6 } };
  const P = await openPage({ status: status(older) });
  const { page } = P;
  try {
    const offer = () => page.evaluate(() => (document.getElementById('updBox').classList.contains('hidden') ? null
      : [document.querySelector('#updText b').textContent, document.querySelector('#updText .note')?.textContent ?? '']));
    for (const [name, over, want] of [
      ['older version installed', {}, ['Switch to Vorna 1.3.16 — download the changes', 'up to 3.40 MB']],
      ['same version', { installed_version: '1.3.16' }, null],
      ['busy', { busy: true }, null],
      ['game running', { game_running: true }, null],
      ['last error', { last_error: 'offline: x' }, null],
      ['no game', { game_found: false }, null],
      ['nothing installed', { installed_version: '' }, null],
      ['cost unknown', { costs: {} }, ['Switch to Vorna 1.3.16 — download the changes', '']],
      ['cost 0', { costs: { '1.3.16': 0 } }, ['Switch to Vorna 1.3.16 — download the changes', '']],
      ['the catalogue\'s text: first {name} and first {version}', { config: catalogue({ update_text: { en: '{name} {version} is here ({name}, {version})' } }) },
        ['Vorna 1.3.16 1.3.16 is here ({name}, {version})', 'up to 3.40 MB']],
      ['a channel name holding a placeholder stays as it is', {
        config: catalogue({ update_text: '{name} — {version}', channels: [{ archive: false, badge: null, default: true, description: null, id: 'stable', name: 'Vorna {version}', version: '1.3.16' }] }),
      }, ['Vorna {version} — 1.3.16', 'up to 3.40 MB']],
      ['the channel setting when the installed one is gone', { installed_channel: 'gone', channel: 'beta' }, ['Switch to Vorna 1.4.0 beta — download the changes', '']],
    ]) {
      await show(P, { ...older, ...over });
      assert.deepEqual(await offer(), want, name);
    }
    // Play stays enabled beside the offer; the button switches to the offered channel.
    await show(P, older);
    assert.equal(await page.isDisabled('#play'), false);
    assert.equal(await page.textContent('#updateBtn'), 'Update now');
    await page.click('#updateBtn');
    await settle(page);
    assert.deepEqual((await P.calls('switch_to')).map((c) => c.args), [{ id: 'stable' }]);
    assert.equal(await hidden(page, 'updBox'), true);  // busy now
  } finally { await P.close(); }
});
