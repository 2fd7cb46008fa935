'use strict';
// ============================================================================================================
// Home view: announcements, news, the events slider, the footer links, the setup guide, the version picker
// and the update offer. Everything is drawn from S at each render(); only the slider's position, the news
// the player unfolded and the last events list live between drawings.
// ============================================================================================================

let EVENTS = [];
const EV = { i: 0, n: 0 };
const NEWS_OPEN = new Set();
// The channel that the update offer's button switches to (set at each drawing of the offer).
let UPD_TARGET = null;

const NEWS_MAX = 12;
const EVENTS_AHEAD_MS = 14 * 24 * 3600 * 1000;
const SWIPE_PX = 40;
// Style names an announcement may carry as a class; anything else gets none, so data never picks a rule.
const ANN_STYLES = ['accent', 'warning'];
const STEAM_ABOUT = 'https://store.steampowered.com/about/';
const STEAM_STORE = 'steam://store/56400';

const str = (v) => (typeof v === 'string' ? v : '');

// ---- announcements -----------------------------------------------------------------------------------------

function renderAnnouncements() {
  const box = $('announcements');
  const today = new Date().toISOString().slice(0, 10);
  const gone = new Set(listOf(S.dismissed));
  const shown = listOf(cfgOf().announcements).filter((a) => a && !(a.id && gone.has(a.id)) &&
    (!str(a.until) || str(a.until) >= today));
  // An announcement that leads somewhere has its text as the link (a Tab stop used by Enter and Space, app.js),
  // beside its close mark, which is named for a screen reader.
  box.innerHTML = shown.map((a) => {
    const url = webUrl(a.url);
    const cls = (ANN_STYLES.includes(a.style) ? ' ' + a.style : '') + (url ? ' link' : '');
    const close = str(a.id) ? `<button class="ann-x" type="button" title="${esc(t('annClose'))}" aria-label="${esc(t('annClose'))}">✕</button>` : '';
    return `<div class="ann${cls}"><span class="ann-text"${url ? ' role="link" tabindex="0"' : ''}>${esc(L(a.text))}</span>${close}</div>`;
  }).join('');
  box.querySelectorAll('.ann').forEach((el, k) => {
    const a = shown[k];
    el.addEventListener('click', () => open(str(a.url)));
    const x = el.querySelector('.ann-x');
    if (x) x.addEventListener('click', (e) => {
      e.stopPropagation();
      invoke('set_setting', { key: 'dismiss', value: a.id }).catch(() => {}).then(() => reload()).catch(() => {});
    });
  });
}

// ---- news --------------------------------------------------------------------------------------------------

// The first X.Y.Z in a text, or ''.
function verIn(s) {
  const m = /(\d+)\.(\d+)\.(\d+)/.exec(str(s));
  return m ? m[1] + '.' + m[2] + '.' + m[3] : '';
}

// Compares two X.Y.Z texts by number ('' is lowest).
function verCmp(a, b) {
  if (a === b) return 0;
  if (!a || !b) return a ? 1 : -1;
  const x = a.split('.').map(Number), y = b.split('.').map(Number);
  for (let k = 0; k < 3; k++) if (x[k] !== y[k]) return x[k] - y[k];
  return 0;
}

// A post's link: http(s) only, and never the mod's own front page of a site.
function newsUrl(u) {
  u = str(u);
  if (!u.startsWith('http://') && !u.startsWith('https://')) return '';
  try {
    const path = new URL(u).pathname.toLowerCase();
    if (path === '/vorna' || path === '/vorna/') return '';
  } catch { return ''; }
  return u;
}

// The news list: the catalogue's posts and the release notes, newest first, at most 12.
function newsItems() {
  const posts = listOf(cfgOf().news).filter((n) => n && typeof n === 'object').map((n) => ({
    date: str(n.date), ts: '', title: L(n.title), text: L(n.text), url: newsUrl(n.url), items: [],
  }));
  const told = new Set(posts.map((p) => verIn(p.title)).filter(Boolean));
  const rels = listOf(S.release_news).filter((r) => r && typeof r === 'object').filter((r) => {
    const v = verIn(r.version) || verIn(r.title);
    return r.kind === 'patches' || !told.has(v);
  }).map((r) => {
    const v = str(r.version);
    const title = v ? t(r.kind === 'patches' ? 'newsRelPatches' : 'newsRelLauncher', { v }) : str(r.title);
    const ru = listOf(r.items_ru);
    return { date: str(r.date), ts: str(r.ts), title, text: '', url: '', items: (lang === 'ru' && ru.length ? ru : listOf(r.items)).map(str) };
  });
  const all = posts.concat(rels);
  all.sort((a, b) => (a.date !== b.date ? (a.date < b.date ? 1 : -1) :
    verCmp(verIn(b.title), verIn(a.title)) || (a.ts === b.ts ? 0 : a.ts < b.ts ? 1 : -1)));
  return all.slice(0, NEWS_MAX);
}

const LINK_SVG = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/></svg>';

function renderNews() {
  const box = $('news');
  const items = newsItems();
  // Fold buttons keep the state last measured, since they are measured only while the list is on screen.
  const folds = new Map();
  box.querySelectorAll('.n-item').forEach((el) => folds.set(el.dataset.key, !el.querySelector('.n-fold').classList.contains('hidden')));
  if (!items.length) {
    // Without a catalogue the news are not known: said as the footer says it (still connecting, or no connection).
    const none = S.config_loaded ? t('noNews') : catState() === 'wait' ? t('connecting') : t('newsOffline');
    box.innerHTML = `<div class="n-empty">${esc(none)}</div>`;
    return;
  }
  box.innerHTML = items.map((n) => {
    const key = n.date + '|' + n.title;
    const isOpen = NEWS_OPEN.has(key);
    const list = isOpen ? n.items : n.items.slice(0, 3);
    const link = n.url ? `<button class="n-link" type="button" title="${esc(t('newsLink'))}" aria-label="${esc(t('newsLink'))}">${LINK_SVG}</button>` : '';
    return `<div class="n-item${isOpen ? ' open' : ''}" data-key="${esc(key)}">` +
      `<div class="n-head"><span class="n-title">${esc(n.title)}</span>${link}</div>` +
      `<div class="n-date">${esc(day(n.date))}</div>` +
      (n.text ? `<div class="n-text">${esc(n.text)}</div>` : '') +
      (list.length ? `<ul class="n-items">${list.map((x) => `<li>${esc(x)}</li>`).join('')}</ul>` : '') +
      `<button class="n-fold${folds.get(key) ? '' : ' hidden'}" type="button"${n.items.length > 3 ? ' data-many="1"' : ''}>${esc(t(isOpen ? 'newsLess' : 'newsAll'))}</button>` +
      '</div>';
  }).join('');
  box.querySelectorAll('.n-item').forEach((el, k) => {
    const n = items[k];
    const link = el.querySelector('.n-link');
    if (link) link.addEventListener('click', () => open(n.url));
    el.querySelector('.n-fold').addEventListener('click', () => {
      const key = n.date + '|' + n.title;
      if (NEWS_OPEN.has(key)) NEWS_OPEN.delete(key); else NEWS_OPEN.add(key);
      render();
    });
  });
  // The folds are measured at the end of render(), with the page's other measurements.
}

// Measures which fold buttons have something to fold (only while the list is on screen) and answers the
// change to make, so that a caller can take every measurement of a drawing before it changes anything.
function newsFoldsRead() {
  const box = $('news');
  if (!box || !box.offsetWidth) return () => {};
  const show = [];
  for (const el of box.querySelectorAll('.n-item')) {
    const btn = el.querySelector('.n-fold');
    const text = el.querySelector('.n-text');
    const over = !!text && text.scrollHeight > text.clientHeight + 1;
    show.push([btn, el.classList.contains('open') || btn.dataset.many === '1' || over]);
  }
  return () => { for (const [btn, on] of show) btn.classList.toggle('hidden', !on); };
}

function newsFolds() {
  newsFoldsRead()();
}

// ---- events slider -----------------------------------------------------------------------------------------

// `asked`: an events_get call made already (the start-up's first); without one a new call is made.
async function eventsLoad(asked) {
  try {
    const r = await (asked || invoke('events_get', {}));
    EVENTS = r && Array.isArray(r.events) ? r.events : [];
  } catch { return; }
  renderEvents();
}

// The events to show now: running, or starting within 14 days; earliest first.
function eventsNow(now) {
  const src = Array.isArray(cfgOf().events) ? cfgOf().events : EVENTS;
  const out = [];
  for (const ev of src) {
    if (!ev || typeof ev !== 'object') continue;
    const s = typeof ev.start === 'string' ? Date.parse(ev.start) : NaN;
    if (isNaN(s)) continue;
    let e = typeof ev.end === 'string' ? Date.parse(ev.end) : NaN;
    if (isNaN(e)) e = s;
    if (e < now || s > now + EVENTS_AHEAD_MS) continue;
    out.push({ ev, s });
  }
  return out.sort((a, b) => a.s - b.s);
}

function evTag(s, now) {
  if (s <= now) return t('evNow');
  const min = (s - now) / 60000;
  if (min >= 120) return '';
  const m = Math.max(1, Math.round(min));
  return m < 60 ? t('evInM', { n: m }) : t('evInH', { n: Math.round(m / 60) });
}

function evInfo(ev) {
  let info = ev.info;
  if (info && typeof info === 'object' && !Array.isArray(info)) info = Array.isArray(info[lang]) ? info[lang] : info.en;
  const lines = listOf(info).map((x) => str(x)).filter(Boolean);
  if (lines.length) return lines.slice(0, 3);
  const place = L(ev.place);
  return place ? [place] : [];
}

const EV_MONTH = { day: 'numeric', month: 'short' };
const HOUR_MINUTE = { hour: '2-digit', minute: '2-digit' };

function evCard({ ev, s }, now) {
  const d = new Date(s);
  let month = '';
  let time = '';
  try {
    // The month as it reads beside a day ("июн.", not the stand-alone "июнь"), without its dot.
    month = dateText(`${lang}|em|${d.getMonth() + 1}-${d.getDate()}`, () => {
      const part = dateFormat(lang, EV_MONTH).formatToParts(d).find((p) => p.type === 'month');
      return (part ? part.value : '').replace('.', '');
    });
    time = dateText(`${lang}|hm|${d.getHours()}:${d.getMinutes()}`, () => dateFormat(lang, HOUR_MINUTE).format(d));
  } catch { /* an unknown locale leaves the date block short */ }
  const title = L(ev.title);
  const tag = evTag(s, now);
  const tagHtml = tag ? `<span class="ev-tag${s <= now ? ' now' : ''}">${esc(tag)}</span>` : '';
  const lines = evInfo(ev);
  if (tagHtml && !lines.length) lines.push('');
  const link = webUrl(ev.url) ? `<button class="ev-link" type="button" title="${esc(t('newsLink'))}" aria-label="${esc(t('newsLink'))}">${LINK_SVG}</button>` : '';
  return '<div class="ev-card">' +
    `<div class="ev-date"><b>${d.getDate()}</b><span>${esc(month)}</span><span>${esc(time)}</span></div>` +
    '<div class="ev-body">' +
    `<div class="ev-head"><span class="ev-title" title="${esc(title)}">${esc(title)}</span>${link}</div>` +
    // The tag leads the first line under the title, so that a narrow card keeps the title readable.
    lines.map((x, k) => `<div class="ev-info"${x ? ` title="${esc(x)}"` : ''}>${k === 0 ? tagHtml : ''}${esc(x)}</div>`).join('') +
    '</div></div>';
}

function renderEvents() {
  if (!S) return;
  // Redrawn by the player's arrows and every minute: the arrow that held the focus keeps it.
  keepFocus($('evBox'), drawEvents);
}

function drawEvents() {
  const box = $('evBox');
  const now = Date.now();
  const list = eventsNow(now);
  EV.n = list.length;
  if (!list.length) {
    box.classList.add('hidden');
    box.innerHTML = '';
    return;
  }
  const before = box.querySelector('.ev-track');
  const from = before ? before.style.transform : '';
  EV.i = Math.max(0, Math.min(EV.i, EV.n - 1));
  const many = EV.n > 1;
  box.classList.remove('hidden');
  box.innerHTML = `<h2><span>${esc(t('evTitle'))}</span>${many ? `<span class="ev-count">${EV.i + 1} / ${EV.n}</span>` : ''}</h2>` +
    '<div class="ev-slider">' +
    (many ? '<button class="ev-side prev" type="button">‹</button>' : '') +
    `<div class="ev-view"><div class="ev-track">${list.map((x) => evCard(x, now)).join('')}</div></div>` +
    (many ? '<button class="ev-side next" type="button">›</button>' : '') +
    '</div>';
  const track = box.querySelector('.ev-track');
  const to = `translateX(${-100 * EV.i}%)`;
  // Start from where the old track stood, so that a move slides instead of jumping.
  if (from && from !== to) {
    track.style.transform = from;
    void track.offsetWidth;
  }
  track.style.transform = to;
  box.querySelectorAll('.ev-card').forEach((el, k) => {
    // The cards beside the one shown wait out of view: out of reach of the keyboard and of screen readers too.
    if (k !== EV.i) {
      el.inert = true;
      el.setAttribute('aria-hidden', 'true');
    }
    const b = el.querySelector('.ev-link');
    if (b) b.addEventListener('click', () => open(str(list[k].ev.url)));
  });
  if (many) {
    box.querySelector('.ev-side.prev').addEventListener('click', () => evMove(-1));
    box.querySelector('.ev-side.next').addEventListener('click', () => evMove(1));
  }
}

function evMove(step) {
  if (EV.n < 2) return;
  EV.i = (((EV.i + step) % EV.n) + EV.n) % EV.n;
  renderEvents();
}

// ---- footer links ------------------------------------------------------------------------------------------

const ICONS = {
  discord: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M19.3 5.3A16.6 16.6 0 0 0 15.2 4l-.5 1a15.4 15.4 0 0 0-5.4 0l-.5-1a16.6 16.6 0 0 0-4.1 1.3C2 9.2 1.3 13 1.6 16.7A16.8 16.8 0 0 0 6.7 19.3l1.1-1.7a10.8 10.8 0 0 1-1.7-.8l.4-.3a11.9 11.9 0 0 0 11 0l.4.3-1.7.8 1.1 1.7a16.8 16.8 0 0 0 5.1-2.6c.4-4.3-.7-8-3.1-11.4zM8.7 14.5c-1 0-1.8-.9-1.8-2s.8-2 1.8-2 1.8.9 1.8 2-.8 2-1.8 2zm6.6 0c-1 0-1.8-.9-1.8-2s.8-2 1.8-2 1.8.9 1.8 2-.8 2-1.8 2z"/></svg>',
  page: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M6 2h9l5 5v15H6zM14 3v5h5" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M9 12h8M9 15h8M9 18h5" stroke="currentColor" stroke-width="1.6"/></svg>',
  chart: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 20h17v1.6H4z"/><path d="M5 12h3v7H5zM10.5 6h3v13h-3zM16 9h3v10h-3z"/></svg>',
  link: LINK_SVG,
};

function linkIcon(url) {
  const u = str(url).toLowerCase();
  if (u.includes('discord')) return ICONS.discord;
  if (u.includes('moddb')) return ICONS.page;
  if (/\/(stats|ladder)(?![a-z0-9_])/.test(u)) return ICONS.chart;
  return ICONS.link;
}

function renderFootLinks() {
  const nav = $('footLinks');
  const links = listOf(cfgOf().links).filter((l) => l && typeof l === 'object' && webUrl(l.url));
  nav.innerHTML = links.map((l) => `<button type="button" title="${esc(str(l.url))}">${linkIcon(l.url)}<span>${esc(L(l.title))}</span></button>`).join('');
  nav.querySelectorAll('button').forEach((b, k) => b.addEventListener('click', () => open(str(links[k].url))));
}

// ---- setup guide -------------------------------------------------------------------------------------------

function renderSetup() {
  const box = $('setup');
  if (S.game_found !== false) {
    box.classList.add('hidden');
    box.innerHTML = '';
    return;
  }
  const game = cfgOf().game && typeof cfgOf().game === 'object' ? cfgOf().game : {};
  box.classList.remove('hidden');
  const needs = L(game.requirements) || t('noGameText');
  box.innerHTML = `<h3>${esc(t('noGame'))}</h3><p title="${esc(needs)}">${esc(needs)}</p>` +
    '<div class="setup-acts">' +
    (S.steam_found ? '' : `<button id="getSteam" class="red" type="button">${esc(t('getSteam'))}</button>`) +
    `<button id="getGame" class="gold" type="button">${esc(t('getGame'))}</button>` +
    `<button id="pick" type="button">${esc(t('browse'))}</button>` +
    `<button id="rescan" type="button">${esc(t('rescan'))}</button></div>`;
  if ($('getSteam')) $('getSteam').addEventListener('click', () => open(STEAM_ABOUT));
  $('getGame').addEventListener('click', () => openOwn(str(game.store_url) || STEAM_STORE));
  $('pick').addEventListener('click', () => pickDir());
  $('rescan').addEventListener('click', () => { reload().catch(() => {}); });
}

// ---- version picker ----------------------------------------------------------------------------------------

const chName = (ch) => L(ch.name) || str(ch.id);

function verCost(ch, inst) {
  if (inst && ch === inst) return { text: '✓', title: t('installedTag'), ok: true };
  const costs = S.costs && typeof S.costs === 'object' ? S.costs : {};
  const n = Object.prototype.hasOwnProperty.call(costs, ch.version) ? Number(costs[ch.version]) : null;
  if (n == null || isNaN(n)) return { text: t('needDl'), ok: false };
  if (n === 0) return { text: t('instant'), ok: true };
  return { text: t('upTo', { s: mb(n) }), ok: false };
}

// What the update bringing in `ch` does, said beside it: installing (nothing installed), going back (an older
// version than the installed one), updating (the installed channel), or switching.
function comingText(ch) {
  if (!S.installed_version) return t('verInstalling');
  if (versionCmp(ch.version, S.installed_version) < 0) return t('verBack');
  return t(S.installed_channel === ch.id ? 'verUpdating' : 'verSwitching');
}

// `lock`: why no channel can be chosen now ('' when one can); `coming`: the channel an update is bringing in.
function verRow(ch, inst, main, lock, coming) {
  const isMain = main && ch === main;
  const badge = isMain ? `<span class="tag main">${esc(t('main'))}</span>` :
    (L(ch.badge) ? `<span class="tag badge" title="${esc(L(ch.badge))}">${esc(L(ch.badge))}</span>` : '');
  const note = isMain ? t('mainNote') : L(ch.description);
  const cost = ch === coming ? { text: comingText(ch), ok: false } : verCost(ch, inst);
  const mine = inst && ch === inst;
  const why = lock || (mine ? t('whyInstalled', { name: chName(ch) }) : '');
  return `<button class="ver-row${mine ? ' installed' : ''}${ch === coming ? ' coming' : ''}" type="button"${whyAttrs(why)}>` +
    `<span class="vr-main"><b class="vr-name">${esc(chName(ch))}</b>${badge}` +
    (note ? `<span class="vr-note">${esc(note)}</span>` : '') + '</span>' +
    `<span class="cost${cost.ok ? ' ok' : ''}"${cost.title ? ` title="${esc(cost.title)}"` : ''}>${esc(cost.text)}</span></button>`;
}

function renderVerPicker() {
  const cfg = cfgOf();
  const chs = channelsOf(cfg).filter((c) => c && typeof c === 'object');
  const inst = installedChannel(cfg);
  const main = channelOf(S.main_channel);
  const lock = busyWhy() || (!S.game_found ? t('whyNoGame') : !S.config_loaded ? catMissing() : '');
  // While an update runs, the channel it brings in (the status's current channel) when that is not the installed one:
  // the picker shows the switch, not the version being replaced.
  const target = channelOf(S.channel);
  const coming = S.busy && target && target !== inst && target.version !== S.installed_version ? target : null;
  const list = $('verList');
  const btn = $('verBtn');

  const order = chs.filter((c) => !c.archive).concat(chs.filter((c) => c.archive));
  const live = chs.filter((c) => !c.archive).map((c) => verRow(c, inst, main, lock, coming)).join('');
  const old = chs.filter((c) => c.archive).map((c) => verRow(c, inst, main, lock, coming)).join('');
  list.innerHTML = `<div class="ver-h">${esc(t('versions'))}</div>${live}` +
    (old ? `<div class="ver-h">${esc(t('archiveH'))}</div>${old}` : '');
  list.querySelectorAll('.ver-row').forEach((row, k) => row.addEventListener('click', () => {
    verOpen(false);
    switchTo(order[k].id);
  }));

  const shown = inst || (!S.installed_version ? main : null);
  const tick = `<span class="vb-sub ok">✓ ${esc(t('installedTag'))}</span>`;
  if (coming) {
    btn.innerHTML = `<b class="vb-name">${esc(chName(coming))}</b>` +
      `<span class="vb-sub coming">${esc(comingText(coming))}</span>`;
  } else if (shown) {
    btn.innerHTML = `<b class="vb-name">${esc(chName(shown))}</b>` +
      (inst ? tick : `<span class="vb-sub">${esc(t('notInstalledShort'))}</span>`);
  } else {
    const v = str(S.installed_version);
    const name = v ? (/^\d/.test(v) ? 'Vorna ' + v : v) : '—';
    btn.innerHTML = `<b class="vb-name">${esc(name)}</b>` + (v ? tick : `<span class="vb-sub">${esc(t('notInstalledShort'))}</span>`);
  }
  // Without channels there is nothing to choose: the button says why (no catalogue yet, or none listed).
  offWhy(btn, chs.length ? '' : S.config_loaded ? t('whyNoChannels') : catMissing(), btn.querySelector('.vb-name').textContent);
  if (!chs.length) verOpen(false);

  const warn = $('verWarn');
  if (S.channel_gone) {
    // The player's channel is no longer published: named, whatever the picker falls back to.
    warn.textContent = t('chGone', { name: S.channel_gone });
    warn.title = warn.textContent;
    warn.classList.remove('hidden');
  } else if (inst && main && inst !== main) {
    warn.textContent = t('youPlay', { name: chName(inst) }) + ' ' + t('notMain', { name: chName(main) });
    warn.title = warn.textContent;
    warn.classList.remove('hidden');
  } else {
    warn.textContent = '';
    warn.title = '';
    warn.classList.add('hidden');
  }
}

// `byKey`: opened by Enter or Space on the button, when the focus goes to the list's first version. A list that
// closes with the focus on one of its versions (Escape, a choice) gives it back to the button.
function verOpen(flag, byKey) {
  const list = $('verList');
  if (!flag && list.contains(document.activeElement)) $('verBtn').focus({ preventScroll: true });
  list.classList.toggle('hidden', !flag);
  $('verBtn').setAttribute('aria-expanded', flag ? 'true' : 'false');
  toastPlace();
  if (flag && byKey) {
    const first = list.querySelector('.ver-row');
    if (first) first.focus();
  }
}

// ---- update offer ------------------------------------------------------------------------------------------

// Fills the first {name} and the first {version} in one pass, so that neither value is read as a placeholder.
function fillOffer(text, name, version) {
  const seen = {};
  return text.replace(/\{(name|version)\}/g, (m, w) => {
    if (seen[w]) return m;
    seen[w] = true;
    return iso(w === 'name' ? name : version);
  });
}

function renderUpdateOffer() {
  const box = $('updBox');
  const target = channelOf(S.installed_channel) || channelOf(S.channel);
  UPD_TARGET = target;
  const show = !!(S.game_found && target && S.installed_version && target.version !== S.installed_version &&
    !S.busy && !S.game_running && !S.last_error);
  box.classList.toggle('hidden', !show);
  // A target older than the installed version takes the game back: said so, never offered as an update.
  const back = show && versionCmp(target.version, S.installed_version) < 0;
  box.classList.toggle('back', back);
  $('updateBtn').textContent = t(back ? 'goBackBtn' : 'updateNow');
  if (!show) { $('updText').innerHTML = ''; return; }
  const text = back ? t('goBack', { name: chName(target), version: str(target.version), from: S.installed_version })
    : fillOffer(L(cfgOf().update_text) || t('switchTo', { name: '{name}' }), chName(target), str(target.version));
  const costs = S.costs && typeof S.costs === 'object' ? S.costs : {};
  const cost = Object.prototype.hasOwnProperty.call(costs, target.version) ? Number(costs[target.version]) : 0;
  $('updText').innerHTML = `<b title="${esc(text)}">${esc(text)}</b>` + (cost > 0 ? `<div class="note">${esc(t('upTo', { s: mb(cost) }))}</div>` : '');
}

// ---- bindings at start -------------------------------------------------------------------------------------

function homeBind() {
  $('verBtn').setAttribute('aria-controls', 'verList');
  $('verBtn').addEventListener('click', (e) => verOpen($('verList').classList.contains('hidden'), e.detail === 0));
  $('updateBtn').addEventListener('click', () => { if (UPD_TARGET) switchTo(UPD_TARGET.id); });
  document.addEventListener('click', (e) => {
    if (!$('verList').contains(e.target) && !$('verBtn').contains(e.target)) verOpen(false);
  });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') verOpen(false); });
  // A horizontal swipe of more than 40 px moves the slider, with mouse or touch alike.
  const box = $('evBox');
  let x0 = null;
  box.addEventListener('pointerdown', (e) => { x0 = e.clientX; });
  box.addEventListener('pointerup', (e) => {
    if (x0 == null) return;
    const dx = e.clientX - x0;
    x0 = null;
    if (Math.abs(dx) > SWIPE_PX) evMove(dx < 0 ? 1 : -1);
  });
  box.addEventListener('pointercancel', () => { x0 = null; });
}
