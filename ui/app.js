'use strict';
// The shell injects one global object; the page takes exactly these two things from it, before anything else.
const invoke = window.__VORNA__.core.invoke;
const listen = window.__VORNA__.event.listen;

// The start-up's two first reads go out now, before the views' scripts are parsed: the native side answers them
// while the page starts, and their answers come back ahead of those of the views' own start-up calls, so that the
// first drawing does not wait behind the work those answers bring. Only the start-up (start.js) takes them up,
// once every view has bound its handlers.
const START_READS = { events: invoke('events_get', {}), status: invoke('get_status', {}) };
// A refusal is met by the start-up, which takes the answer up later than it may arrive.
for (const asked of Object.values(START_READS)) asked.catch(() => {});

// The page's own faces (fonts.css), asked for at once. A drawing made while one of them is still loading is laid out
// with stand-in fonts, each looked up in the system's font configuration, and laid out again once the face is in
// (~12 ms more for the first drawing when the status answer overtakes the fonts): `reload` waits for them then.
const PAGE_FACES = ['400 15px Spectral', '600 15px Spectral', '700 15px Cinzel', '900 15px Cinzel'];
const PAGE_FONTS = Promise.all(PAGE_FACES.map((face) => document.fonts.load(face))).catch(() => {});
const pageFontsIn = () => PAGE_FACES.every((face) => document.fonts.check(face));

// The language in force: set at the start of every drawing.
let lang = 'en';

// A text by key in the language in force, else English, else the key; then {word} placeholders filled.
function t(key, vals) {
  const own = T[lang] && T[lang][key];
  const s = own || T.en[key] || key;
  return s.replace(/\{(\w+)\}/g, (_, w) => (vals && vals[w] != null ? iso(vals[w]) : ''));
}

// A catalogue text: null, a string, or an object from language code to string.
function L(x) {
  if (x == null) return '';
  if (typeof x === 'string') return x;
  if (typeof x !== 'object') return '';
  const ok = (v) => typeof v === 'string' && v !== '';
  if (ok(x[lang])) return x[lang];
  if (ok(x.en)) return x.en;
  for (const k of Object.keys(x)) if (ok(x[k])) return x[k];
  return '';
}

// The system's language when it is one of the page's five, else English.
function sysLang() {
  let list = navigator.languages;
  if (!list || !list.length) list = navigator.language ? [navigator.language] : ['en'];
  for (const l of list) {
    const c = String(l || '').slice(0, 2).toLowerCase();
    if (Object.prototype.hasOwnProperty.call(LANG_NAMES, c)) return c;
  }
  return 'en';
}

// ============================================================================================================
// Page helpers, shared by every view.
// ============================================================================================================

const $ = (id) => document.getElementById(id);

function esc(v) {
  return plain(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// A text as the page draws it: control characters (C0 and C1) are left out, since no font has a glyph for them and
// the web view draws them as boxes; line breaks stay (as "\n", which multi-line texts keep) and a tab becomes a space.
// `esc` passes every text through it; texts set as an element's text pass through it too.
const CONTROL = /[\x00-\x1f\x7f-\x9f]/;
function plain(v) {
  const s = v == null ? '' : String(v);
  if (!CONTROL.test(s)) return s;
  return s.replace(/\r\n?|[\x00-\x09\x0b-\x1f\x7f-\x9f]/g, (c) => (c[0] === '\r' ? '\n' : c === '\t' ? ' ' : ''));
}

// A text from outside set into one of ours (a name in a sentence, a map beside a count) keeps its own direction and
// cannot reorder what stands around it: one with right-to-left letters or direction controls goes between a
// first-strong isolate and its pop (U+2068 ... U+2069), without a pop of its own that would close that isolate early
// (an override inside it, such as U+202E, ends there). `t` sets every value so.
const BIDI = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefe\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]|[\ud802\ud803\ud83a\ud83b][\udc00-\udfff]/;
function iso(v) {
  const s = plain(v);
  if (!BIDI.test(s)) return s;
  let open = 0;
  const own = s.replace(/[\u2066-\u2069]/g, (c) => {
    if (c !== '\u2069') { open++; return c; }
    if (!open) return '';
    open--;
    return c;
  });
  return '\u2068' + own + '\u2069';
}

// A command's refusal arrives as its error text; show it unchanged.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// An error text as a player reads it: its first line. The native side puts what the player needs there ("no mirror
// could deliver core.sga: <mirror>: <reason>; …", "Disk: core.sga: No space left on device …") and the whole
// answer of each mirror on the lines after it, which the footer keeps as its tooltip.
function errLine(text) {
  return plain(text).split('\n')[0];
}

let toastTimer = null;
// `full`: the whole text behind a message that shows only its first line, kept as the toast's tooltip.
function toast(msg, err, full) {
  const el = $('toast');
  el.textContent = plain(msg);
  el.title = full && plain(full) !== plain(msg) ? plain(full) : '';
  el.className = err ? 'toast err' : 'toast';
  toastPlace();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), 4500);
}

// The notice's place: the footer's free room on the left, up to the first of Cancel, the version picker, Play and the
// open version list, and within the footer's height (centred in it). Placed again whenever one of those moves (a
// drawing, the list opening or closing, the window's size).
function toastPlace() {
  const el = $('toast');
  if (el.classList.contains('hidden')) return;
  const foot = document.querySelector('footer').getBoundingClientRect();
  let right = foot.right - 16;
  for (const id of ['cancel', 'verList', 'verBtn', 'play']) {
    const x = $(id);
    if (x && x.getClientRects().length) right = Math.min(right, x.getBoundingClientRect().left - 12);
  }
  // As wide as that room, so that it covers the status line it stands over whole, not in part.
  el.style.width = Math.max(120, right - 16) + 'px';
  el.style.maxHeight = Math.max(32, foot.height - 12) + 'px';
  el.style.bottom = Math.max(6, innerHeight - foot.bottom + (foot.height - el.offsetHeight) / 2) + 'px';
}

// A control that cannot act now says why: on hover (its title) and when clicked (a notice). A disabled control gets
// no click to answer, so such a control stays live, marked aria-disabled with its reason; the capture handler below
// answers its click with the reason and lets nothing else act on it. `own`: its title while it can act.
function offWhy(el, why, own) {
  if (!el) return;
  if (why) {
    el.setAttribute('aria-disabled', 'true');
    el.dataset.why = why;
    el.title = why;
    return;
  }
  el.removeAttribute('aria-disabled');
  delete el.dataset.why;
  if (own) el.title = own;
  else el.removeAttribute('title');
}

// The same for a control drawn as markup: its attributes while it cannot act ('' while it can).
function whyAttrs(why) {
  return why ? ` aria-disabled="true" data-why="${esc(why)}" title="${esc(why)}"` : '';
}

const isOff = (el) => !!el && (el.disabled || el.getAttribute('aria-disabled') === 'true');

// Registered before every other handler of the page: a click (or Enter, or Space) on a control that cannot act shows
// its reason and goes no further: no handler runs, a box is not ticked, a list does not open.
document.addEventListener('click', (e) => {
  const el = e.target instanceof Element ? e.target.closest('[aria-disabled="true"]') : null;
  if (!el) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (el.dataset.why) toast(el.dataset.why, false);
}, true);

// ---- Focus --------------------------------------------------------------------------------------------------
// The page is used by keyboard alone and read by screen readers: a drawing must not drop the focus to the body
// (the reader falls silent, the next Tab starts over), and what opens by key takes the focus and gives it back.

// A control found again after a drawing replaced it: the nearest element with an id around it (or the control's
// own id), then a selector of the data keys on the way (a news item's key, a chat message's id) and of the control
// itself (its tag, first class and data keys: an add-on's id, a binding's key, a group's name), and its rank among
// the elements that match it. State attributes (data-why, the classes after the first) are left out.
function focusSel(el) {
  let s = el.tagName.toLowerCase();
  if (el.classList.length) s += '.' + CSS.escape(el.classList[0]);
  for (const a of el.attributes) {
    if (a.name.startsWith('data-') && a.name !== 'data-why') s += `[${a.name}="${CSS.escape(a.value)}"]`;
  }
  return s;
}

function focusMark(el) {
  if (!(el instanceof Element) || !el.isConnected || el === document.body) return null;
  const parts = [];
  let root = null;
  for (let x = el; x && x !== document.body; x = x.parentElement) {
    if (x.id) { root = x; break; }
    if (x === el || [...x.attributes].some((a) => a.name.startsWith('data-') && a.name !== 'data-why')) parts.unshift(focusSel(x));
  }
  if (root === el) return { id: el.id, sel: '', n: 0 };
  const sel = parts.join(' ');
  return { id: root ? root.id : '', sel, n: [...(root || document.body).querySelectorAll(sel)].indexOf(el) };
}

// The control a mark stands for now; when fewer match than before (a row went), the last of them.
function focusFind(mark) {
  if (!mark) return null;
  const root = mark.id ? $(mark.id) : document.body;
  if (!root || !mark.sel) return root;
  const all = root.querySelectorAll(mark.sel);
  return all.length ? all[Math.max(0, Math.min(mark.n, all.length - 1))] : null;
}

// Runs `draw`, which redraws `part` (the whole page when null). When it replaced the control that held the focus,
// the focus goes to its replacement, without scrolling; a drawing that leaves the focused control in place, or that
// draws elsewhere, moves nothing. So a drawing the player did not ask for (a timer, an event) never moves the focus,
// and one the player asked for (Enter on a heading that folds its group) leaves it where it was.
function keepFocus(part, draw) {
  const had = document.activeElement;
  const mark = had && had !== document.body && (!part || part.contains(had)) ? focusMark(had) : null;
  try {
    return draw();
  } finally {
    const now = document.activeElement;
    if (mark && !had.isConnected && (!now || now === document.body)) {
      const el = focusFind(mark);
      if (el && el.isConnected) el.focus({ preventScroll: true });
    }
  }
}

// Gives the focus back to a control by its mark (the control that opened a list, a menu or a dialog) when the
// focus is lost (on the body) or inside `from`, the part that is closing.
function focusBack(mark, from) {
  const now = document.activeElement;
  if (now && now !== document.body && !(from && from.contains(now))) return;
  const el = focusFind(mark);
  if (el && el.isConnected) el.focus({ preventScroll: true });
}

// An element that stands as a button or a link without being one (the banner that leads to a download page, a
// player's name in a lobby card) is used by Enter and Space as a click uses it.
document.addEventListener('keydown', (e) => {
  const el = e.target;
  if (e.defaultPrevented || !(el instanceof HTMLElement) || (e.key !== 'Enter' && e.key !== ' ')) return;
  if (!el.matches('[role="button"], [role="link"]') || el.matches('button, a[href], input, select, textarea')) return;
  e.preventDefault();
  el.click();
});

// Whether the launcher is installing its own update: until it restarts, no job that writes the game's files starts.
function launcherBusy() {
  return !!((S && S.launcher_installing === true) || (LU && LU.installing));
}

// Why an update, a channel switch or a change of the game's files cannot start now ('' when it can): one runs
// already, the game does, or the launcher is installing its own update.
function busyWhy() {
  if (!S) return '';
  if (S.busy) return t('whyBusy');
  if (S.game_running) return t('whyRunning');
  if (launcherBusy()) return t('whyLauncher');
  return '';
}

// What the page knows of the catalogue: 'ok' (loaded), 'offline' (the last read failed), 'wait' (not read yet). The
// news, the footer and Play speak of it from here, so that they never tell two stories.
function catState() {
  if (!S || S.config_loaded) return S ? 'ok' : 'wait';
  // Settings that cannot be kept are told in last_error too, ahead of a failed read.
  return S.last_error && S.last_error !== S.settings_problem ? 'offline' : 'wait';
}

// The sentence for a catalogue that is not there: still on its way, or not reachable (then what it costs the
// player: with a version installed they can still play it; without, nothing can be installed).
function catMissing() {
  if (catState() === 'wait') return t('connecting');
  return t(S.installed_version ? 'offline' : 'offlineNone');
}

// A link whose text came from outside (the events banner, the online service, chat, release notes, the
// catalogue's pages) opens only as a web page: "http://" or "https://", no white space or control character,
// at most 8 KiB; anything else gives ''. The native side holds to the same rule.
const LINK_MAX = 8192;
const LINK_BYTES = new TextEncoder();
function webUrl(url) {
  const u = typeof url === 'string' ? url : '';
  return /^https?:\/\/[^\x00-\x20\x7f]*$/.test(u) && LINK_BYTES.encode(u).length <= LINK_MAX ? u : '';
}

function openLink(url) {
  invoke('open_url', { url }).catch((e) => toast(errText(e), true));
}

// Opens a web page; any other link does nothing.
function open(url) {
  url = webUrl(url);
  if (url) openLink(url);
}

// The launcher's own Steam link (the game's store page), which only it builds.
function openOwn(url) {
  if (url) openLink(String(url));
}

// A URL that goes into CSS url('...') is percent-encoded, so that no quote, bracket or space can end it early.
function cssUrl(url) {
  return String(url).replace(/['"()\\<>&\s\x00-\x1f\x7f]/g, (c) => {
    const n = c.charCodeAt(0);
    return n < 0x100 ? '%' + n.toString(16).toUpperCase().padStart(2, '0') : encodeURIComponent(c);
  });
}

// A picture address from outside: only https: and data: images are shown; anything else (http:, javascript:,
// a broken text) gives the default figure.
function picUrl(url) {
  const u = url == null ? '' : String(url).trim();
  return /^https:\/\/[^\s]/i.test(u) || /^data:image\//i.test(u) ? u : '';
}

// A picture only: the name button beside it, or the control around it, says whose (left out of the tree).
function avatar(url, cls) {
  const c = 'av' + (cls ? ' ' + esc(cls) : '');
  url = picUrl(url);
  if (!url) return `<i class="${c}" aria-hidden="true"></i>`;
  return `<i class="${c}" aria-hidden="true" style="--av:url('${cssUrl(url)}')"></i>`;
}

function mb(n) {
  n = Number(n) || 0;
  if (n >= 1e9) return (n / 1e9).toFixed(2) + ' GB';
  return (n / 1e6).toFixed(n < 1e7 ? 2 : 1) + ' MB';
}

// A count of bytes as the native side words sizes: bytes, then KB, MB and GB.
function sizeText(n) {
  n = Number(n) || 0;
  if (n < 1000) return n + ' B';
  if (n < 999950) return (n / 1e3).toFixed(1) + ' KB';
  return mb(n);
}

function mbps(bps) {
  if (bps >= 1e6) return (bps / 1e6).toFixed(1) + ' MB/s';
  return Math.max(1, Math.round(bps / 1000)) + ' KB/s';
}

function winPath(p) {
  return p == null ? '' : String(p).split('\\\\?\\').join('');
}

// A folder path as markup that breaks only after a separator, never inside a folder's name (a space in one
// included): each part with its separator keeps to one line, and the line may break between them.
function pathHtml(p) {
  const s = iso(winPath(p));
  return (s.match(/[^\\/]*[\\/]+|[^\\/]+$/g) || []).map((part) => `<span class="seg">${esc(part)}</span>`).join('<wbr>');
}

function day(s) {
  const text = s == null ? '' : String(s);
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text);
  if (!m) return text;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12, 0, 0);
  if (isNaN(d.getTime()) || d.getDate() !== Number(m[3])) return text;
  const year = d.getFullYear() !== new Date().getFullYear();
  try {
    return dateText(`${lang}|${year ? 'dy' : 'd'}|${m[1]}-${m[2]}-${m[3]}`, () => dateFormat(lang, year ? DAY_YEAR : DAY).format(d));
  } catch { return text; }
}

const DAY = { day: 'numeric', month: 'long' };
const DAY_YEAR = { day: 'numeric', month: 'long', year: 'numeric' };
// Formatters are costly to make and every drawing formats many dates: one per language and form.
const DATE_FORMATS = new Map();
function dateFormat(code, opts) {
  const key = code + JSON.stringify(opts);
  let f = DATE_FORMATS.get(key);
  if (!f) DATE_FORMATS.set(key, (f = new Intl.DateTimeFormat(code, opts)));
  return f;
}

// The first date the page formats costs the script engine its whole Intl set-up (~10–15 ms of the web view's first
// drawing), and a returning player's first drawing shows the dates it showed before (the news, the events). So the
// date texts the page made are kept in local storage ("dateTexts"), each under the language, the form and the local
// parts of the date it shows (all that its text depends on), and such a drawing formats none; a date not seen before
// is formatted (`make`, which may throw: nothing is kept then) and kept. The texts are dropped with another web view
// (its user agent), whose formatting may differ; at most DATE_TEXTS_MAX are kept, the oldest go first.
const DATE_TEXTS_MAX = 400;
let dateTexts = null;
let dateTextsSave = null;
function dateText(key, make) {
  if (!dateTexts) {
    dateTexts = new Map();
    try {
      const kept = JSON.parse(localStorage.getItem('dateTexts') || 'null');
      if (kept && kept.ua === navigator.userAgent && kept.texts && typeof kept.texts === 'object') {
        for (const [k, v] of Object.entries(kept.texts)) if (typeof v === 'string') dateTexts.set(k, v);
      }
    } catch { /* none kept */ }
  }
  const had = dateTexts.get(key);
  if (had !== undefined) return had;
  const text = String(make());
  dateTexts.set(key, text);
  if (dateTexts.size > DATE_TEXTS_MAX) for (const k of [...dateTexts.keys()].slice(0, DATE_TEXTS_MAX / 2)) dateTexts.delete(k);
  // Written after the drawing, once for all the texts it made.
  if (!dateTextsSave) {
    dateTextsSave = setTimeout(() => {
      dateTextsSave = null;
      try {
        localStorage.setItem('dateTexts', JSON.stringify({ ua: navigator.userAgent, texts: Object.fromEntries(dateTexts) }));
      } catch { /* kept for this run only */ }
    }, 1000);
  }
  return text;
}

// ============================================================================================================
// Page state. The page keeps no system state of its own: S is the last status snapshot, drawn whole.
// ============================================================================================================

let S = null;
let LU = null;
let trayLang = '';
// The language of the parts that draw themselves outside render() (the chat and the player card): they drew in
// English before the first status, and are drawn again whenever the language in force changes.
let viewsLang = 'en';
let netActive = false;
// Catalogue refreshes waiting for their answer. A mirror's failure line ("net" fail) speaks of a mirror run still
// going: an update (the page is busy until the status read after its end) or a refresh until its answer. One that
// comes after its run ended is not drawn, so that a finished run's line is never overwritten by its older progress.
let refreshesOpen = 0;
let dlPrev = null;
let speedEMA = 0;
let playAfterSync = false;
const COMP_CHG = {};
// Set by the Relic check of the Servers view; read by the game_running reaction.
let FWD = null;

const cfgOf = () => (S && S.config) || {};
const channelsOf = (cfg) => (Array.isArray(cfg.channels) ? cfg.channels : []);
const listOf = (v) => (Array.isArray(v) ? v : []);

// The installed channel: same version and id, else the first with that version.
function installedChannel(cfg) {
  if (!S || !S.installed_version) return null;
  const chs = channelsOf(cfg);
  return chs.find((c) => c && c.version === S.installed_version && c.id === S.installed_channel) ||
    chs.find((c) => c && c.version === S.installed_version) || null;
}

// Compares two version texts as the native side does: every run of ASCII digits is one number (a run past 64 bits
// counts as 0), anything else only separates; the first unequal pair decides, and when one list begins the other the
// longer is newer. <0, 0 or >0.
const U64_MAX = (1n << 64n) - 1n;
function versionNumbers(v) {
  return (String(v ?? '').match(/[0-9]+/g) || []).map((run) => {
    const n = BigInt(run);
    return n > U64_MAX ? 0n : n;
  });
}
function versionCmp(a, b) {
  const x = versionNumbers(a), y = versionNumbers(b);
  for (let i = 0; i < x.length && i < y.length; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  return x.length === y.length ? 0 : x.length < y.length ? -1 : 1;
}

function channelOf(id) {
  return channelsOf(cfgOf()).find((c) => c && c.id === id) || null;
}

// ============================================================================================================
// render(): the whole window from S.
// ============================================================================================================

function render() {
  if (!S) return;
  // Every part is drawn anew: the control that held the focus gets it back in its new drawing.
  keepFocus(null, drawAll);
}

function drawAll() {
  lang = S.lang ? S.lang : sysLang();
  if (!T[lang]) lang = 'en';
  document.documentElement.lang = lang;
  syncTrayLabels();
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  renderFwdBanner();
  for (const el of document.querySelectorAll('[data-tp]')) el.placeholder = t(el.dataset.tp);
  for (const el of document.querySelectorAll('[data-ta]')) {
    el.title = t(el.dataset.ta);
    el.setAttribute('aria-label', t(el.dataset.ta));
  }
  const cfg = cfgOf();
  renderLauncherBanner();
  renderAnnouncements();
  renderNews();
  renderEvents();
  renderFootLinks();
  renderSetup();
  renderVerPicker();
  renderComps();
  renderPlay();
  renderUpdateOffer();
  if (!S.busy && !(LU && LU.installing)) renderStatusLine(cfg);
  renderSettings();
  renderNet();
  renderGameNet();
  renderMaintenance();
  $('hdrVer').textContent = S.launcher_version ? 'v' + S.launcher_version : '';
  onRender();
  toastPlace();
  if (lang !== viewsLang) {
    viewsLang = lang;
    chMe();
    chRender(false);
  }
  measureDrawing();
}

function renderPlay() {
  $('cancel').classList.toggle('hidden', !S.busy);
  const play = $('play');
  let key = 'play';
  let install = false;
  let why = '';
  if (S.busy) { key = 'updating'; install = true; why = t('whyBusy'); }
  else if (S.game_running) { key = 'running'; why = t('whyRunning'); }
  else if (launcherBusy()) { why = t('whyLauncher'); }
  else if (!S.game_found) { why = t('whyNoGame'); }
  else if (!S.installed_version) { key = 'install'; install = true; why = S.config_loaded ? '' : catMissing(); }
  if (play.textContent !== t(key)) play.classList.remove('long');
  play.textContent = t(key);
  play.classList.toggle('install', install);
  offWhy(play, why);
}

// A text too long for Play's large letters on one line ("Install Vorna" in the narrow window, most languages' "Game is
// running") gets the smaller style, on up to two lines. Measured on the text itself against the room inside the
// button's padding: a button centres what overflows it, so its own scroll sizes do not show a text too wide for it.
function playTooLong() {
  const play = $('play');
  const cs = getComputedStyle(play);
  const room = play.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  const range = document.createRange();
  range.selectNodeContents(play);
  const text = range.getBoundingClientRect();
  return text.width > room + 1 || text.height > play.clientHeight + 1;
}

function fitPlay() {
  $('play').classList.remove('long');
  $('play').classList.toggle('long', playTooLong());
}

// Every measurement of a drawing in one pass, reads before writes, so that the page is laid out once.
function measureDrawing() {
  const play = $('play');
  const long = play.classList.contains('long') || playTooLong();
  const folds = newsFoldsRead();
  play.classList.toggle('long', long);
  folds();
}

// The footer shows the catalogue's links in place of an empty status line. A class the script sets decides it, after
// every change of the line (start.js watches it): the web view did not evaluate a `:has()` rule again once the line
// was emptied, and went on showing the game folder's path where the links belong.
function footQuiet() {
  document.querySelector('footer').classList.toggle('quiet', !$('statusText').textContent);
}

function renderStatusLine(cfg) {
  const text = $('statusText');
  const meta = $('statusMeta');
  $('bar').classList.add('hidden');
  let s = '';
  // Settings that cannot reach settings.json end with the session: told even while offline.
  const kept = !!S.settings_problem;
  // The whole error stays reachable as the line's tooltip when the line shows only its first line.
  let full = '';
  if (S.last_error && !S.config_loaded && !kept) s = catMissing();
  else if (S.last_error) {
    full = plain(winPath(S.last_error));
    s = errLine(full);
    if (s === full) full = '';
  }
  else if (S.installed_version) {
    const ch = installedChannel(cfg);
    const name = ch ? L(ch.name).replace(/^vorna\s*/i, '') : '';
    s = t('ready', { v: name || S.installed_version });
  } else if (!S.config_loaded) s = catMissing();
  text.textContent = s;
  if (full) text.title = full;
  else text.removeAttribute('title');
  text.classList.toggle('err', !!S.last_error && (!!S.config_loaded || kept));
  const launch = cfg.launch && typeof cfg.launch === 'object' ? cfg.launch[S.os] : null;
  const hint = launch && typeof launch === 'object' ? L(launch.hint) : '';
  if (!S.last_error && S.installed_version && !hint) {
    text.textContent = '';
    meta.textContent = '';
    return;
  }
  const dir = winPath(S.game_dir);
  meta.innerHTML = (hint ? esc(iso(hint)) + (dir ? ' · ' : '') : '') + (dir ? pathHtml(dir) : '');
}

// ============================================================================================================
// Status and catalogue reads, with the add-on change report.
// ============================================================================================================

// `asked`: a get_status call made already (the start-up's first); without one a new call is made. `next` runs right
// after the drawing, in the same step: answers that arrived together with the status (the web view hands them over
// in one go when the page was busy) have their work run only after it.
async function reload(asked, next) {
  const got = await (asked || invoke('get_status', {}));
  // Checked, not awaited, when the faces are in: an extra await would let other answers' work come first.
  if (!pageFontsIn()) await PAGE_FONTS;
  S = got;
  render();
  if (next) next();
  return S;
}

async function refresh() {
  const before = S && S.config ? compSnap(S.config) : null;
  refreshesOpen++;
  try {
    S = await invoke('refresh', {});
  } catch (e) {
    toast(errText(e), true);
    return null;
  } finally {
    refreshesOpen--;
  }
  const after = S && S.config ? compSnap(S.config) : null;
  const changes = before && after ? compDiff(before, after) : [];
  for (const c of changes) if (c.k !== 'gone') COMP_CHG[c.id] = c.k;
  render();
  if (changes.length) {
    let msg = t('addonChangedN', { n: changes.length });
    const gone = changes.filter((c) => c.k === 'gone');
    if (gone.length) msg += ' · ' + gone.map((c) => c.text).join('; ');
    $('addonCheckNote').textContent = msg;
    toast(msg, false);
  }
  if (S && S.installed_version && !S.busy && !S.game_running && !launcherBusy() && compsNeedSync()) {
    try {
      await invoke('start_update', { repair: false, componentsOnly: true });
      S.busy = true;
      render();
    } catch { /* the next refresh tries again */ }
  }
  return changes;
}

// The version text without a leading name part: pikendrell-0.10.1 -> 0.10.1.
function verNum(v) {
  return String(v ?? '').replace(/^[A-Za-z_]+-(?=\d)/, '');
}

// An add-on whose catalogue version is "off" or ends in "-off" is withdrawn for everyone: shown nowhere.
function compShown(c) {
  const v = String(c.latest ?? '').toLowerCase();
  return v !== 'off' && !v.endsWith('-off');
}

function compOpts(c) {
  const s = listOf(c.settings);
  return s.length ? s : listOf(c.options);
}

function compSnap(cfg) {
  const snap = new Map();
  for (const c of listOf(cfg.components)) {
    if (!c || typeof c.id !== 'string') continue;
    const o = compOpts(c).map((op) => String(op && op.id) + ':' +
      listOf(op && op.choices).map((ch) => String(ch && ch.value)).join('/')).join(',');
    snap.set(c.id, { v: c.version, n: L(c.name) || c.id, o });
  }
  return snap;
}

function compDiff(a, b) {
  const out = [];
  for (const [id, nb] of b) {
    const na = a.get(id);
    if (!na) out.push({ id, k: 'new', text: t('addonNew', { name: nb.n }) });
    else if (na.v !== nb.v) out.push({ id, k: 'ver', text: t('addonChgVer', { name: nb.n, from: verNum(na.v), to: verNum(nb.v) }) });
    else if (na.o !== nb.o) out.push({ id, k: 'opts', text: t('addonOpts', { name: nb.n }) });
  }
  for (const [id, na] of a) if (!b.has(id)) out.push({ id, k: 'gone', text: t('addonGone', { name: na.n }) });
  return out;
}

function compsNeedSync() {
  if (!S) return false;
  if (listOf(S.old_copies).length) return true;
  // A withdrawn add-on cannot be switched or installed any more; it must not start an update on every read.
  return listOf(S.components).some((c) => {
    if (!c || !compShown(c)) return false;
    const inst = !!c.installed;
    if (listOf(c.conflicts).length) return true;
    if (c.enabled && !inst) return true;
    if (inst && !c.enabled) return true;
    return !!(c.enabled && c.latest && c.installed && c.latest !== c.installed);
  });
}

// ============================================================================================================
// Play, channel switch, update, folder pick.
// ============================================================================================================

async function doPlay(synced) {
  try { await reload(); } catch { /* decide on the status held */ }
  if (!S) return;
  if (synced !== true && S.installed_version && !S.busy && compsNeedSync()) {
    try {
      await invoke('start_update', { repair: false, componentsOnly: true });
      S.busy = true;
      playAfterSync = true;
      render();
      toast(t('playAfterSync'), false);
      return;
    } catch { /* start the game as things are */ }
  }
  let r;
  try {
    r = await invoke('play', {});
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  r = r || {};
  const parts = [];
  const off = listOf(r.off);
  if (off.length) parts.push(t('guardOff', { list: off.join(', ') }));
  const kept = listOf(r.not_restored);
  if (kept.length) parts.push(t('guardKept', { list: kept.join('; ') }));
  if (r.loader === true) parts.push(t('guardLoader'));
  // What play could not write (a launch configuration, the key file): the game starts all the same.
  const unwritten = listOf(r.problems);
  if (unwritten.length) parts.push(t('unwritten', { list: unwritten.join('; ') }));
  // What play meant to put aside or delete and could not.
  const undone = listOf(r.not_done);
  if (undone.length) parts.push(t('notDone', { list: undone.join('; ') }));
  toast(parts.length ? t('starting') + ' ' + parts.join(' ') : t('starting'),
    r.loader === true || kept.length > 0 || unwritten.length > 0 || undone.length > 0);
}

async function switchTo(id) {
  try {
    await invoke('switch_to', { id: String(id ?? '') });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  if (!S) return;
  // What the switch did on the native side until the next status read says it: the channel is stored as the current
  // one and its update runs. The version picker then shows the channel coming in, not the one being replaced.
  const ch = channelOf(id);
  S.busy = true;
  if (ch) {
    S.channel = ch.id;
    S.target_version = ch.version;
  }
  render();
  if (ch) {
    $('statusText').textContent = t('switching', { name: L(ch.name) });
    $('statusText').classList.remove('err');
    $('statusText').removeAttribute('title');
  }
}

async function startUpdate(repair) {
  try {
    await invoke('start_update', { repair: !!repair });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  if (!S) return;
  S.busy = true;
  render();
}

async function pickDir() {
  try {
    S = await invoke('pick_game_dir', {});
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  render();
}

function syncTrayLabels() {
  if (lang === trayLang) return;
  trayLang = lang;
  invoke('set_tray_labels', { open: t('trayOpen'), quit: t('trayQuit') }).catch(() => {});
}

// ============================================================================================================
// Footer progress.
// ============================================================================================================

function renderProgress(p) {
  p = p || {};
  const total = Number(p.bytes_total) || 0;
  const pct = total > 0 ? Math.min(100, Math.round((100 * (Number(p.bytes_done) || 0)) / total)) : 0;
  $('bar').classList.remove('hidden');
  $('barFill').style.width = pct + '%';
  let speed = '';
  if (p.phase !== 'checking') {
    const now = performance.now();
    const got = Number(p.downloaded) || 0;
    if (dlPrev && got >= dlPrev.b) {
      const dt = (now - dlPrev.t) / 1000;
      if (dt >= 0.25) {
        const bps = (got - dlPrev.b) / dt;
        speedEMA = speedEMA === 0 ? bps : 0.65 * speedEMA + 0.35 * bps;
        dlPrev = { b: got, t: now };
      }
    } else {
      dlPrev = { b: got, t: now };
    }
    speed = speedEMA > 0 ? ' · ' + mbps(speedEMA) : '';
  }
  const text = $('statusText');
  text.classList.remove('err');
  text.removeAttribute('title');
  if (p.phase === 'checking') {
    text.textContent = t('checking', { p: pct });
  } else {
    const file = String(p.file ?? '').split('/').pop();
    text.innerHTML = esc(t('downloading', { file })) + ' <b>' + pct + '%</b>' + esc(speed);
  }
  $('statusMeta').textContent = t('meta', { dl: mb(p.downloaded), re: mb(p.reused), fc: mb(p.from_cache), m: p.mirror ?? '' });
}

// ============================================================================================================
// Events from the native side.
// ============================================================================================================

function onNet(payload) {
  const f = String(payload ?? '').split('\t');
  const text = $('statusText');
  if (f[0] === 'start') {
    netActive = true;
    dlPrev = null;
    speedEMA = 0;
    if (S) S.busy = true;
    $('bar').classList.add('hidden');
    text.classList.remove('err');
    text.removeAttribute('title');
    text.textContent = t('netChecking');
    $('statusMeta').textContent = '';
  } else if (f[0] === 'try') {
    if (!netActive) return;
    text.classList.remove('err');
    text.removeAttribute('title');
    text.textContent = t('netTry', { host: f[1] ?? '', k: f[2] ?? '', n: f[3] ?? '' });
  } else if (f[0] === 'fail') {
    if (!refreshesOpen && !(S && S.busy)) return;
    text.classList.remove('err');
    text.removeAttribute('title');
    text.textContent = t('netFail', { host: f[1] ?? '' });
  } else if (f[0] === 'wait') {
    // A busy mirror (429, 503) waited out before it is asked again.
    if (!refreshesOpen && !(S && S.busy)) return;
    text.classList.remove('err');
    text.removeAttribute('title');
    text.textContent = f[2] === '0' ? t('netBusyNow', { host: f[1] ?? '' }) : t('netBusy', { host: f[1] ?? '', s: f[2] ?? '' });
  } else if (f[0] === 'resume') {
    // A transfer cut on the line, asked again from the byte it reached.
    if (!refreshesOpen && !(S && S.busy)) return;
    text.classList.remove('err');
    text.removeAttribute('title');
    text.textContent = t('netResume', { host: f[1] ?? '', size: sizeText(f[2]) });
  }
}

function onGameRunning(running) {
  if (!S) return;
  S.game_running = running === true;
  render();
  if (running === false) refresh();
  chHello();
  if (running === false && FWD && FWD.skipped) setTimeout(relicProbe, 20000);
}

async function onUpdateDone(p) {
  p = p || {};
  netActive = false;
  try { await reload(); } catch { return; }
  // A switch of the player's is told by the add-ons' names alone; any other run that placed files keeps its done
  // line and names the add-ons it turned on or off beside it (a first install places those on by default).
  const ownSwitch = compSwitched !== null;
  const switched = await compSwitchDone(p);
  if (p.ok === true) {
    const sm = p.summary || {};
    if (switched && (ownSwitch || !(Number(sm.updated) > 0))) {
      toast(switched, false);
    } else if (Number(sm.updated) > 0) {
      toast(t('done', { n: sm.updated, dl: mb(sm.downloaded) }) + (switched ? ' · ' + switched : ''), false);
      $('bar').classList.add('hidden');
      const text = $('statusText');
      text.classList.remove('err');
      text.removeAttribute('title');
      text.innerHTML = '<b>' + esc(t('doneLine')) + '</b>';
      $('statusMeta').textContent = t('metaDone', { dl: mb(sm.downloaded), re: mb(sm.reused), fc: mb(sm.from_cache) });
    } else {
      toast(t('upToDate'), false);
    }
  } else if (p.cancelled === true) {
    toast(t('cancelled'), false);
  } else {
    toast(errLine(errText(p.error ?? '')), true, errText(p.error ?? ''));
  }
  if (playAfterSync) {
    playAfterSync = false;
    const cancelled = p.ok !== true && p.cancelled === true;
    if (!cancelled && S && !S.busy && !S.game_running) doPlay(true);
  }
}
