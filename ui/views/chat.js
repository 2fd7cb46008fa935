'use strict';
// ============================================================================================================
// Players' chat, the player card and the page's side of the Steam sign-in. Messages are kept per list in
// ascending id order; what the player writes goes through a send queue kept in local storage, sent with a
// client id that every retry repeats, so a message is never posted twice. While the event stream is down
// the page polls instead.
// ============================================================================================================

const CH = {
  room: chRoomLoad(), msgs: {}, out: [], unread: {}, full: {}, me: null, prof: null, waiting: false,
  chatRoom: 'all', feed: false, pinged: new Set(), shown: false, pumping: false, older: false, loaded: {}, frame: 0,
  reached: {}, quiet: 0, pin: true, boxH: 0, drawnAt: -Infinity, rove: null, roveAt: null,
};
const STREAM = { up: false, timer: null, poll: null, n: 0 };
const CH_WAITS = [2000, 5000, 10000];

function chRoomLoad() {
  try {
    const r = localStorage.getItem('chRoom');
    return ['all', 'ru', 'en', 'dev'].includes(r) ? r : 'all';
  } catch {
    return 'all';
  }
}

const chSleep = (ms) => new Promise((r) => setTimeout(r, ms));
const chSigned = () => !!(CH.me && CH.me.signed_in);

// The list a tab shows: the one common list, or the room's own.
function chKey(room) {
  if (CH.feed) return 'feed';
  return room === 'ru' || room === 'en' ? room : 'all';
}
function chKeys() {
  return CH.feed ? ['feed'] : ['all', 'ru', 'en'];
}
// The chat tab in view (the last one while the Developers tab is open).
const chOpenRoom = () => (CH.room === 'dev' ? CH.chatRoom : CH.room);

function chSrc(m) {
  return m.orig != null ? String(m.orig) : String(m.text == null ? '' : m.text);
}

// ---- The send queue ------------------------------------------------------------------------------------------

function chCid() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 10).padEnd(8, '0');
}

function chSave() {
  try {
    localStorage.setItem('chOut', JSON.stringify(CH.out.map((e) =>
      ({ cid: e.cid, room: e.room, text: e.text, ts: e.ts, state: e.state, id: e.id }))));
  } catch { /* kept for this run only */ }
}

function chOutLoad() {
  try {
    const v = JSON.parse(localStorage.getItem('chOut') || '[]');
    if (!Array.isArray(v)) return [];
    const now = Date.now() / 1000;
    return v.filter((e) => e && typeof e === 'object' && typeof e.cid === 'string' && typeof e.text === 'string' &&
      !(e.state === 'sent' && now - Number(e.ts) > 600))
      .map((e) => ({ cid: e.cid, room: e.room, text: e.text, ts: Number(e.ts) || 0,
        state: ['sending', 'sent', 'failed'].includes(e.state) ? e.state : 'failed', id: e.id, tries: 0 }));
  } catch {
    return [];
  }
}

function chDrop(e) {
  const i = CH.out.indexOf(e);
  if (i >= 0) CH.out.splice(i, 1);
}

// ---- Messages --------------------------------------------------------------------------------------------

// A list keeps its newest `keep` messages once its view is at the end (trimmed only `slack` later, so not for
// every message), and never grows past `max` with live messages, also while the player reads older history;
// what goes comes back through the older-history load. Texts are kept up to `clip` characters and drawn up to
// `show`; names longer than `name` are shown but never looked up as mentions (a Steam name has at most 32).
const CH_LIM = { keep: 500, slack: 100, max: 2000, clip: 65536, show: 2000, name: 64 };

// #chMsgs holds only the rows near what the player sees: showing the home view lays out every row it holds, so a
// history of thousands would make each switch back to it cost in proportion. A drawing shows `size` rows (the newest,
// or those around what the player reads); scrolling within a screen of an end of the drawn rows draws `step` more from
// the list, and past `max` the rows far from the view go again.
const CH_WIN = { size: 100, step: 50, max: 200 };
// While messages come, the rows at the list's end may grow to `max` before the oldest go in one batch; once the room
// has been quiet this long with the player at the end, the drawn rows go back to `size`, as a whole drawing draws them.
const CH_QUIET_MS = 1500;
// Each drawing of new messages lays the chat out and paints it again: drawn at every frame, a flood of 100 messages a
// second left the web process ~80 MiB larger long after it ended; drawn four times a second, ~15 MiB.
const CH_DRAW_MS = 250;

// Bounds what a message from outside can make the page keep.
function chClip(m) {
  for (const f of ['text', 'orig', 'ru', 'en']) {
    if (m[f] == null) continue;
    if (typeof m[f] !== 'string') m[f] = String(m[f]);
    if (m[f].length > CH_LIM.clip) m[f] = m[f].slice(0, CH_LIM.clip);
  }
  if (m.name != null && String(m.name).length > 256) m.name = String(m.name).slice(0, 256);
  if (typeof m.avatar === 'string' && m.avatar.length > CH_LIM.clip) m.avatar = '';
  return m;
}

function chMentionsMe(m) {
  if (!chSigned() || !CH.me.name) return false;
  if (m.steam != null && String(m.steam) === String(CH.me.steam)) return false;
  return chSrc(m).toLowerCase().includes('@' + String(CH.me.name).toLowerCase());
}

// The first queue entry that this new message confirms, if any.
function chConfirm(m) {
  const me = chSigned() ? String(CH.me.steam || '') : null;
  const i = CH.out.findIndex((e) =>
    (m.cid != null && m.cid === e.cid) ||
    (e.id != null && m.id != null && Number(e.id) === Number(m.id)) ||
    (e.state === 'sent' && me !== null && String(m.steam) === me && chSrc(m) === e.text &&
      Math.abs(Number(m.ts) - Number(e.ts)) < 120));
  if (i < 0) return false;
  CH.out.splice(i, 1);
  return true;
}

// Adds messages to a list in id order; true when any was new.
function chPut(key, list, live) {
  const arr = CH.msgs[key] || (CH.msgs[key] = []);
  const v = chViewOf(key);
  let changed = false;
  let beeped = false;
  let confirmed = false;
  let grew = false;
  for (const m of listOf(list)) {
    if (!m || typeof m !== 'object' || m.id == null || !isFinite(Number(m.id))) continue;
    chClip(m);
    const id = Number(m.id);
    let lo = 0;
    let hi = arr.length;
    if (hi && Number(arr[hi - 1].id) <= id) lo = hi; // the usual case: newer than all
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (Number(arr[mid].id) <= id) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0 && Number(arr[lo - 1].id) === id) {
      if (v) chViewReplace(v, arr[lo - 1], m);
      arr[lo - 1] = m;
      continue;
    }
    if (lo === arr.length) grew = true;
    arr.splice(lo, 0, m);
    if (v) chViewAdd(v, m);
    changed = true;
    if (chConfirm(m)) confirmed = true;
    if (live && !beeped && !CH.pinged.has(id) && chMentionsMe(m)) {
      CH.pinged.add(id);
      beeped = true;
      chBeep();
    }
  }
  if (confirmed) chSave();
  // Lists the player does not look at keep `keep` messages. The one in view is bounded when it is drawn, and
  // here only against live growth: older history that the player scrolled up for stays.
  if (!v && arr.length > CH_LIM.keep + CH_LIM.slack) chTrim(key, CH_LIM.keep);
  else if (v && grew) chTrim(key, CH_LIM.max);
  return changed;
}

// Drops a list's oldest messages down to n; older history can then be loaded again.
function chTrim(key, n) {
  const arr = CH.msgs[key];
  if (!arr || arr.length <= n) return 0;
  const gone = arr.splice(0, arr.length - n);
  const v = chViewOf(key);
  if (v) for (const m of gone) chViewDrop(v, m);
  CH.full[key] = false;
  return gone.length;
}

// Removes messages by id from a list, in place; true when any was there.
function chRemove(key, ids) {
  const arr = CH.msgs[key];
  if (!arr || !ids.size) return false;
  const v = chViewOf(key);
  let n = 0;
  for (const m of arr) {
    if (ids.has(Number(m.id))) {
      if (v) chViewDrop(v, m);
    } else {
      arr[n++] = m;
    }
  }
  const removed = n !== arr.length;
  arr.length = n;
  return removed;
}

// The first message with orig shows the service keeps one common chat: the lists become one.
function chFeedCheck(list) {
  if (CH.feed || !listOf(list).some((m) => m && typeof m === 'object' && m.orig != null)) return false;
  const all = [];
  for (const k of ['all', 'ru', 'en']) all.push(...listOf(CH.msgs[k]));
  CH.feed = true;
  CH.msgs = { feed: [] };
  CH.loaded = { feed: true };
  CH.reached = { feed: 'yes' };
  CH.full = {};
  CH.unread = {};
  chPut('feed', all.sort((a, b) => Number(a.id) - Number(b.id)), false);
  chUnread();
  return true;
}

async function chLoad(key, how) {
  const room = key === 'feed' ? 'all' : key;
  const list = CH.msgs[key] || [];
  let q = 'limit=100';
  if (how === 'older') q = 'limit=100&before=' + list[0].id;
  else if (how === 'new' && list.length) q = 'after=' + list[list.length - 1].id;
  let a;
  try {
    a = await invoke('c_api', { path: 'msgs?room=' + room + '&' + q });
  } catch {
    if (CH.reached[key] !== 'yes') {
      CH.reached[key] = 'no';
      if (key === chKey(chOpenRoom()) && !list.length) chRender(false);
    }
    svcSeen(false);
    return;
  }
  svcSeen(true);
  const msgs = listOf(a && a.msgs);
  if (!CH.feed && chFeedCheck(msgs)) key = 'feed';
  CH.loaded[key] = true;
  // The first answer for the list changes what an empty one says.
  let changed = CH.reached[key] !== 'yes';
  CH.reached[key] = 'yes';
  if (chPut(key, msgs, how === 'new')) changed = true;
  if (chRemove(key, new Set(listOf(a && a.deleted).map(Number)))) changed = true;
  if (how === 'older') CH.full[key] = msgs.length < 100;
  if ((changed || !CH.shown) && key === chKey(chOpenRoom())) {
    if (how === 'new' && CH.shown) chDraw(false);
    else chRender(false, how === 'older');
  }
}

// Events were left out on the way to the page (it was too far behind): every list is read again, as at a
// reset but keeping what it holds, and the messages after the last one it held count as arrived live
// (unread count, mention sound); the Online block takes a new snapshot.
async function chResync() {
  for (const key of chKeys()) {
    let a;
    try {
      a = await invoke('c_api', { path: 'msgs?room=' + (key === 'feed' ? 'all' : key) + '&limit=100' });
    } catch {
      continue;
    }
    const msgs = listOf(a && a.msgs).filter((m) => m && typeof m === 'object' && isFinite(Number(m.id)));
    if (!CH.feed && chFeedCheck(msgs)) {
      chResync();
      return;
    }
    CH.reached[key] = 'yes';
    const arr = CH.msgs[key] || [];
    const last = arr.length ? Number(arr[arr.length - 1].id) : Infinity;
    // A whole page of newer messages may leave a hole after those held: the held ones go (they come back
    // through the older-history load).
    if (msgs.length >= 100 && arr.length && msgs.every((m) => Number(m.id) > last)) {
      CH.msgs[key] = [];
      CH.full[key] = false;
    }
    const fresh = msgs.filter((m) => Number(m.id) > last);
    chPut(key, msgs.filter((m) => !(Number(m.id) > last)), false);
    chPut(key, fresh, true);
    chRemove(key, new Set(listOf(a && a.deleted).map(Number)));
    const openKey = chKey(chOpenRoom());
    if (fresh.length && (key !== openKey || CH.room === 'dev' || document.hidden)) {
      CH.unread[key] = (CH.unread[key] || 0) + fresh.length;
      chUnread();
    }
    if (key === openKey) chSoon();
  }
  chProfile();
}

// ---- Drawing ---------------------------------------------------------------------------------------------

const CH_FMT = {};
function chFmt(kind) {
  const k = lang + kind;
  if (!CH_FMT[k]) {
    const o = kind === 'time' ? { hour: '2-digit', minute: '2-digit' }
      : kind === 'full' ? { dateStyle: 'full', timeStyle: 'short' }
        : kind === 'day' ? { day: 'numeric', month: 'long' } : { day: 'numeric', month: 'long', year: 'numeric' };
    try { CH_FMT[k] = new Intl.DateTimeFormat(lang, o); } catch { CH_FMT[k] = new Intl.DateTimeFormat('en', o); }
  }
  return CH_FMT[k];
}

const chDayKey = (d) => (isNaN(d) ? '' : d.getFullYear() + '-' + d.getMonth() + '-' + d.getDate());

function chDayTitle(d) {
  const now = new Date();
  const same = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (same(d, now)) return t('chToday');
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (same(d, y)) return t('chYesterday');
  return chFmt(d.getFullYear() === now.getFullYear() ? 'day' : 'year').format(d);
}

// The names of a list for mentions: escaped name -> {name, n messages}, and how many names have each
// length. "@" in a text is looked up by length, longest first, so that a longer name wins over a shorter
// one that begins it, and the cost of a mark does not grow with the number of names.
function chNames(list) {
  const ix = { names: new Map(), lens: new Map(), sorted: null };
  for (const m of list) chNameAdd(ix, m, null);
  return ix;
}

function chNameOf(m) {
  if (!m || !m.name) return null;
  const name = String(m.name);
  const e = name.length > CH_LIM.name ? '' : esc(name);
  return e ? [e, name] : null;
}

// `changed` collects the names that came or went, whose mentions are then marked again.
function chNameAdd(ix, m, changed) {
  const k = chNameOf(m);
  if (!k) return;
  const cur = ix.names.get(k[0]);
  if (cur) {
    cur.n++;
    return;
  }
  ix.names.set(k[0], { name: k[1], n: 1 });
  const n = ix.lens.get(k[0].length) || 0;
  ix.lens.set(k[0].length, n + 1);
  if (!n) ix.sorted = null;
  if (changed) changed.add(k[0]);
}

function chNameDrop(ix, m, changed) {
  const k = chNameOf(m);
  const cur = k && ix.names.get(k[0]);
  if (!cur || --cur.n > 0) return;
  ix.names.delete(k[0]);
  const n = ix.lens.get(k[0].length) - 1;
  if (n) ix.lens.set(k[0].length, n);
  else {
    ix.lens.delete(k[0].length);
    ix.sorted = null;
  }
  if (changed) changed.add(k[0]);
}

// Marks "@name" in escaped text for the list's names.
function chMark(ix, html) {
  if (!html.includes('@') || !ix.names.size) return html;
  const lens = ix.sorted || (ix.sorted = [...ix.lens.keys()].sort((a, b) => b - a));
  const mine = chSigned() && CH.me.name ? String(CH.me.name) : null;
  let out = '';
  let from = 0;
  let at = html.indexOf('@');
  while (at >= 0) {
    let hit = null;
    for (const L of lens) {
      const cand = html.substr(at + 1, L);
      if (cand.length === L && ix.names.has(cand)) { hit = cand; break; }
    }
    if (hit) {
      const me = mine !== null && ix.names.get(hit).name === mine;
      out += html.slice(from, at) + `<span class="ch-at${me ? ' me' : ''}">@${hit}</span>`;
      from = at + 1 + hit.length;
      at = html.indexOf('@', from);
    } else {
      at = html.indexOf('@', at + 1);
    }
  }
  return out + html.slice(from);
}

const CH_CLOCK = '<svg class="ch-clock" viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6.5"/><path d="M8 4.5V8l2.5 1.5"/></svg>';

// At most `max` characters of a text (the drawn length of texts by default), never half a character.
function chCut(s, max = CH_LIM.show) {
  if (s.length <= max) return s;
  const n = /[\ud800-\udbff]/.test(s[max - 1]) ? max - 1 : max;
  return s.slice(0, n) + '…';
}

// A text that gets a scroll box of its own: long, of many lines, or with marks stacked on a letter.
function chLong(text) {
  if (text.length > 400) return true;
  let lines = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) if (++lines > 8) return true;
  return /\p{M}{4}/u.test(text);
}

// One row: its markup and the escaped text it shows (kept to mark mentions again later).
function chRow(m, mine, ix, room, attr, extra, cls) {
  const d = new Date(Number(m.ts) * 1000);
  const src = chSrc(m);
  let text = src;
  let tr = '';
  if ((room === 'ru' || room === 'en') && m[room] != null && m[room] !== '') {
    text = String(m[room]);
    tr = ` tr" title="${esc(t('chOrig') + ': ' + chCut(src))}`;
  }
  const cut = chCut(text);
  const html = esc(cut);
  if (chLong(cut)) tr = ' long' + tr;
  const steam = m.steam == null ? '' : String(m.steam);
  const name = m.name == null ? '' : String(m.name);
  const shown = esc(chCut(name || steam || 'Player', CH_LIM.name));
  // The avatar is the message's author control (the list's Tab stops, CH_AUTHOR), named by the player and
  // described by the text; the name beside it is left out of the tree, so that a reader says the name once.
  const tid = m.id != null && isFinite(Number(m.id)) ? 'cht' + Number(m.id) : '';
  const act = steam || name
    ? ` role="button" tabindex="-1" aria-label="${shown}" aria-controls="pop" aria-expanded="false"` +
      (tid ? ` aria-describedby="${tid}"` : '')
    : '';
  return {
    html,
    markup: `<div class="ch-m${mine ? ' mine' : ''}${cls ? ' ' + cls : ''}"${attr}>` +
      `<span class="ch-av" data-steam="${esc(steam)}" data-name="${esc(name)}"${act}>${avatar(m.avatar)}</span>` +
      `<div class="ch-b"><div class="ch-h"><b class="ch-n" data-name="${esc(name)}" data-steam="${esc(steam)}"` +
      `${act ? ' aria-hidden="true"' : ''}>${shown}</b>` +
      `<time title="${esc(isNaN(d) ? '' : chFmt('full').format(d))}">${isNaN(d) ? '' : chFmt('time').format(d)}</time></div>` +
      `<div class="ch-t${tr}"${tid ? ` id="${tid}"` : ''}>${chMark(ix, html)}</div>${extra || ''}</div></div>`,
  };
}

// The markup of messages drawn after one of the day `lastDk`, and their records.
function chRows(list, lastDk, ctx) {
  const parts = [];
  const rows = [];
  for (const m of list) {
    const dk = chDayKey(new Date(Number(m.ts) * 1000));
    const head = !!dk && dk !== lastDk;
    if (head) {
      parts.push(`<div class="ch-day">${esc(chDayTitle(new Date(Number(m.ts) * 1000)))}</div>`);
      lastDk = dk;
    }
    const id = Number(m.id);
    const r = chRow(m, ctx.me !== null && String(m.steam) === ctx.me, ctx.ix, ctx.room, ` data-id="${id}"`);
    parts.push(r.markup);
    rows.push({ id, ts: m.ts, dk, head, html: r.html, el: null, ats: null });
  }
  return { html: parts.join(''), rows, lastDk };
}

// The queue's entries of the list, as rows of the signed-in player.
function chQueueRows(key, ix) {
  const me = chSigned() ? String(CH.me.steam || '') : '';
  const self = { steam: me, name: (CH.me && CH.me.name) || '', avatar: (CH.me && CH.me.avatar) || '' };
  const parts = [];
  for (const e of CH.out) {
    if (chKey(e.room) !== key) continue;
    const m = Object.assign({}, self, { text: e.text, ts: e.ts });
    if (e.state === 'sending') {
      parts.push(chRow(m, true, ix, '', ' data-q', `<span class="ch-state" title="${esc(t('chSending'))}">${CH_CLOCK}</span>`, 'sending').markup);
    } else if (e.state === 'failed') {
      parts.push(chRow(m, true, ix, '', ' data-q', `<div class="ch-fail">${esc(t('chNotSent'))} · ` +
        `<button type="button" class="link-btn" data-retry="${esc(e.cid)}">${esc(t('chRetry'))}</button> · ` +
        `<button type="button" class="link-btn" data-del="${esc(e.cid)}">${esc(t('chDelete'))}</button></div>`, 'failed').markup);
    } else {
      parts.push(chRow(m, true, ix, '', ' data-q').markup);
    }
  }
  return parts.join('');
}

// What #chMsgs shows, kept beside it so that a change is drawn on its own instead of the whole list:
// the list it draws and for whom, its drawn message rows in order ({id, ts, dk, head: the day heading before it,
// html: the escaped text, el, ats: the characters after its "@"s}: a run of the list's messages, see CH_WIN), whether
// that run ends with the list's newest message (tail: only then are new messages and the queue's rows drawn), those
// rows by id and by the character after an "@" (the rows a name that comes or goes may mark differently), the
// queue's rows (q, after the messages); and what changed since it was drawn: rows gone from the list, rows whose
// message changed, names that came or went.
let CHV = null;

// The view of this list, when it is the one drawn.
const chViewOf = (key) => (CHV && CHV.key === key && CHV.list === CH.msgs[key] ? CHV : null);

function chViewAdd(v, m) {
  chNameAdd(v.ix, m, v.renamed);
  if (Number(m.id) < v.lastId) v.stale = true; // drawn rows only grow at the end
}

function chViewDrop(v, m) {
  chNameDrop(v.ix, m, v.renamed);
  v.gone.add(Number(m.id));
}

function chViewReplace(v, old, m) {
  chNameDrop(v.ix, old, v.renamed);
  chNameAdd(v.ix, m, v.renamed);
  v.dirty.add(Number(m.id));
}

function chToday() {
  return chDayKey(new Date());
}

// Markup made into nodes, to be put in place.
function chFragment(html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  return tpl.content;
}

// Binds the records of drawn rows to their elements, from `el` on.
function chAttach(v, rows, el) {
  for (let i = 0; el && i < rows.length; el = el.nextElementSibling) {
    if (el.dataset.id === undefined) continue;
    const r = rows[i++];
    r.el = el;
    if (r.head) r.head = el.previousElementSibling;
    v.byId.set(r.id, r);
    chAtIndex(v, r, true);
  }
}

function chAtIndex(v, r, add) {
  if (add) {
    r.ats = [];
    for (let i = r.html.indexOf('@'); i >= 0 && i + 1 < r.html.length; i = r.html.indexOf('@', i + 1)) {
      const c = r.html[i + 1];
      if (r.ats.includes(c)) continue;
      r.ats.push(c);
      let set = v.at.get(c);
      if (!set) v.at.set(c, (set = new Set()));
      set.add(r);
    }
  } else {
    for (const c of r.ats || []) v.at.get(c)?.delete(r);
  }
}

function chForget(v, r) {
  chAtIndex(v, r, false);
  v.byId.delete(r.id);
}

// The day of the last drawn row that has one.
function chLastDay(v) {
  for (let j = v.rows.length - 1; j >= 0; j--) if (v.rows[j].dk) return v.rows[j].dk;
  return '';
}

// Takes a drawn row out, keeping each day's heading before its first remaining row.
function chRowRemove(v, i) {
  const r = v.rows[i];
  let prev = '';
  for (let j = i - 1; j >= 0; j--) if (v.rows[j].dk) { prev = v.rows[j].dk; break; }
  let next = null;
  for (let j = i + 1; j < v.rows.length; j++) if (v.rows[j].dk) { next = v.rows[j]; break; }
  if (r.head) {
    if (next && next.dk === r.dk && !next.head) {
      next.el.before(r.head);
      next.head = r.head;
    } else {
      r.head.remove();
      if (next && next.head && next.dk === prev) {
        next.head.remove();
        next.head = null;
      }
    }
  }
  r.el.remove();
  chForget(v, r);
  v.rows.splice(i, 1);
}

// Takes the first k drawn rows out at once (the list was bounded from its oldest end, or they lie far above the
// view); the first remaining day keeps its heading.
function chRowsDropFront(v, k) {
  const range = document.createRange();
  range.setStartBefore(v.rows[0].head || v.rows[0].el);
  range.setEndAfter(v.rows[k - 1].el);
  range.deleteContents();
  for (const r of v.rows.slice(0, k)) chForget(v, r);
  v.rows.splice(0, k);
  const first = v.rows.find((r) => r.dk);
  if (first && !first.head) {
    first.head = chFragment(`<div class="ch-day">${esc(chDayTitle(new Date(Number(first.ts) * 1000)))}</div>`).firstElementChild;
    first.el.before(first.head);
  }
}

// Takes the last k drawn rows out (they lie far below the view): the drawn rows no longer reach the newest message,
// so the queue's rows go too.
function chRowsDropBack(v, k) {
  const range = document.createRange();
  const from = v.rows[v.rows.length - k];
  range.setStartBefore(from.head || from.el);
  range.setEndAfter(v.rows[v.rows.length - 1].el);
  range.deleteContents();
  for (const r of v.rows.slice(-k)) chForget(v, r);
  v.rows.length -= k;
  for (const e of v.q) e.remove();
  v.q = [];
  v.tail = false;
  v.lastDk = chLastDay(v);
}

// Takes out the drawn rows whose messages left the list.
function chDrawGone(v) {
  let k = 0;
  while (k < v.rows.length && v.gone.has(v.rows[k].id)) k++;
  if (k) chRowsDropFront(v, k);
  for (const id of v.gone) {
    const r = v.byId.get(id);
    if (r) chRowRemove(v, v.rows.indexOf(r));
  }
  v.gone.clear();
}

// The index of the first message of a list (in id order) whose id is at least `id`.
function chIndex(list, id) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (Number(list[mid].id) < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The index of the message after the drawn rows in the list.
function chAfter(v) {
  const last = v.rows[v.rows.length - 1].id;
  const i = chIndex(v.list, last);
  return i < v.list.length && Number(v.list[i].id) === last ? i + 1 : i;
}

// The list's end is in view: the drawn rows reach the newest message and the box is scrolled to their end.
function chAtEnd(v, box) {
  return (!v || v.tail) && box.scrollHeight - box.scrollTop - box.clientHeight <= 30;
}

// The first drawn row in view (its index), found by halves: the rows stand in order.
function chTopIndex(v, box) {
  const top = box.getBoundingClientRect().top;
  let lo = 0;
  let hi = v.rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (v.rows[mid].el.getBoundingClientRect().bottom <= top) lo = mid + 1;
    else hi = mid;
  }
  return Math.min(lo, v.rows.length - 1);
}

// What the player reads (the first row in view and where it stands), so that rows drawn or dropped around it
// leave it in place.
function chAnchor(v, box) {
  if (!v || !v.rows.length) return null;
  const r = v.rows[chTopIndex(v, box)];
  return { id: r.id, y: r.el.getBoundingClientRect().top };
}

function chKeepAnchor(v, box, anchor) {
  const r = anchor && v.byId.get(anchor.id);
  if (r) box.scrollTop += r.el.getBoundingClientRect().top - anchor.y;
}

// Bounds the drawn rows to `max`: at the list's end the oldest drawn go; elsewhere the rows far above and below the
// view, around what the player reads.
function chBound(v, box, atEnd) {
  if (v.rows.length <= CH_WIN.max) return;
  if (atEnd) {
    chRowsDropFront(v, v.rows.length - CH_WIN.size);
    box.scrollTop = box.scrollHeight;
    return;
  }
  const top = chTopIndex(v, box);
  const anchor = { id: v.rows[top].id, y: v.rows[top].el.getBoundingClientRect().top };
  const k = Math.max(0, Math.min(top - CH_WIN.step, v.rows.length - CH_WIN.size));
  if (k) chRowsDropFront(v, k);
  if (v.rows.length > CH_WIN.size) chRowsDropBack(v, v.rows.length - CH_WIN.size);
  chKeepAnchor(v, box, anchor);
}

// Draws messages after the drawn rows.
function chAppend(v, box, msgs, ctx) {
  const add = chRows(msgs, v.lastDk, ctx);
  const frag = chFragment(add.html);
  const el = frag.firstElementChild;
  box.append(frag);
  chAttach(v, add.rows, el);
  for (const r of add.rows) v.rows.push(r);
  v.lastDk = add.lastDk;
}

// Draws the queue's rows of the list after its messages.
function chAppendQueue(v, box) {
  const queue = chFragment(chQueueRows(v.key, v.ix));
  v.q = [...queue.children];
  box.append(queue);
}

// Draws `step` more of the list's messages before (`up`) or after the drawn rows, where the player scrolls.
function chGrow(v, box, up) {
  const list = v.list;
  const ctx = { me: v.me, ix: v.ix, room: v.room };
  const anchor = chAnchor(v, box);
  if (up) {
    const a0 = chIndex(list, v.rows[0].id);
    const add = chRows(list.slice(Math.max(0, a0 - CH_WIN.step), a0), '', ctx);
    if (!add.rows.length) return;
    // The first drawn day keeps its heading only where the added rows end on another day.
    const first = v.rows.find((r) => r.dk);
    if (first && first.head && first.dk === add.lastDk) {
      first.head.remove();
      first.head = null;
    }
    const frag = chFragment(add.html);
    const el = frag.firstElementChild;
    box.prepend(frag);
    chAttach(v, add.rows, el);
    v.rows = add.rows.concat(v.rows);
  } else {
    const b0 = chAfter(v);
    const b = Math.min(list.length, b0 + CH_WIN.step);
    chAppend(v, box, list.slice(b0, b), ctx);
    if (b === list.length) {
      v.tail = true;
      chAppendQueue(v, box);
    }
  }
  chKeepAnchor(v, box, anchor);
  chBound(v, box, false);
}

// The player scrolled: rows are drawn on toward either end of the list; at its oldest end, older history is read.
function chScrolled() {
  const box = $('chMsgs');
  // A scroll seen after the box changed height (the guide above it appeared in the same frame) measures the old
  // scroll against the new height and says nothing of where the player is: the player who was at the end stays.
  if (box.clientHeight !== CH.boxH) {
    CH.boxH = box.clientHeight;
    if (CH.pin) box.scrollTop = box.scrollHeight;
  } else CH.pin = chAtEnd(CHV, box);
  const key = chKey(chOpenRoom());
  const list = CH.msgs[key];
  if (!list || !list.length) return;
  let v = chViewOf(key);
  // Changes not drawn yet first, so that the rows drawn on follow the list as it is.
  if (v && (v.gone.size || v.dirty.size || v.renamed.size || v.stale)) {
    chDraw(false);
    v = chViewOf(key);
  }
  if (v && v.rows.length) {
    const near = Math.max(box.clientHeight, 100);
    if (box.scrollTop < near && Number(v.rows[0].id) !== Number(list[0].id)) chGrow(v, box, true);
    else if (!v.tail && box.scrollHeight - box.scrollTop - box.clientHeight < near) chGrow(v, box, false);
    if (Number(v.rows[0].id) !== Number(list[0].id)) return;
  }
  if (box.scrollTop >= 40 || CH.older || CH.full[key]) return;
  CH.older = true;
  chLoad(key, 'older').finally(() => { CH.older = false; });
}

// ---- The list by key ----------------------------------------------------------------------------------------
// The list is one Tab stop, so that the history does not lie between the room tabs and the text field: the author
// control of the message the player last went to (else of the newest) has tabindex 0, the others -1 (roving
// tabindex); Up, Down, Home and End move among them, Enter and Space open the player menu (app.js, nickMenu).
const CH_AUTHOR = '.ch-av[role="button"]';

// Runs a drawing of the list: the focused author, Retry or Delete keeps the focus on its replacement (keepFocus);
// when the focused message went (deleted, dropped from the drawn rows), the list's stop takes it, not the page.
function chKeep(draw) {
  const box = $('chMsgs');
  if (!box) return;
  const inside = box.contains(document.activeElement);
  keepFocus(box, draw);
  chRove();
  const now = document.activeElement;
  if (inside && (!now || now === document.body) && CH.rove) CH.rove.focus({ preventScroll: true });
}

// Puts the list's Tab stop on the chosen author (CH.roveAt, found again after a drawing), else on the newest one;
// run after every change of the list's rows. The author whose menu is open stays told so in a new drawing.
function chRove() {
  const box = $('chMsgs');
  if (!box) return;
  let el = CH.roveAt ? CH.rove : null;
  if (CH.roveAt && (!el || !box.contains(el))) {
    el = focusFind(CH.roveAt);
    if (el && (!box.contains(el) || !el.matches(CH_AUTHOR))) el = null;
  }
  for (let r = box.lastElementChild; !el && r; r = r.previousElementSibling) el = r.querySelector(CH_AUTHOR);
  if (CH.rove && CH.rove !== el && CH.rove.isConnected) CH.rove.tabIndex = -1;
  if (el && el.tabIndex !== 0) el.tabIndex = 0;
  CH.rove = el;
  const pop = $('pop');
  if (popBy && pop.classList.contains('nick') && !pop.classList.contains('hidden')) {
    const by = focusFind(popBy);
    if (by && box.contains(by) && by.matches(CH_AUTHOR)) by.setAttribute('aria-expanded', 'true');
  }
}

// The player went to an author (by key or by the mouse): it becomes the list's Tab stop.
function chRoveTo(el) {
  CH.roveAt = focusMark(el);
  if (CH.rove === el) return;
  if (CH.rove && CH.rove.isConnected) CH.rove.tabIndex = -1;
  el.tabIndex = 0;
  CH.rove = el;
}

function chRoveKey(ev) {
  const el = ev.target;
  if (ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
  if (!(el instanceof Element) || !el.matches(CH_AUTHOR)) return;
  const all = [...$('chMsgs').querySelectorAll(CH_AUTHOR)];
  const i = all.indexOf(el);
  const to = { ArrowUp: i - 1, ArrowDown: i + 1, Home: 0, End: all.length - 1 }[ev.key];
  if (to === undefined) return;
  ev.preventDefault();
  // Rows further up or down are drawn as the focus scrolls them into view (chScrolled).
  const next = all[Math.max(0, Math.min(all.length - 1, to))];
  if (next && next !== el) next.focus();
}

// Draws the open list whole (its rows near the view): the tab changed, the player signed in or out, older history
// came, or the changes are too many or of a kind the view does not follow. The same list is drawn over the same
// messages as before (with `older`, the run starts `step` earlier), keeping what the player reads in place; another
// list, or `force`, draws the newest messages.
function chRender(force, older) {
  chKeep(() => chRenderAll(force, older));
}

function chRenderAll(force, older) {
  const box = $('chMsgs');
  const atEnd = chAtEnd(CHV, box);
  const oldH = box.scrollHeight;
  const oldTop = box.scrollTop;
  const room = chOpenRoom();
  const key = chKey(room);
  const list = CH.msgs[key] || (CH.msgs[key] = []);
  const me = chSigned() ? String(CH.me.steam || '') : null;
  const prev = force || !CH.shown ? null : chViewOf(key);
  const len = list.length;
  let a = Math.max(0, len - CH_WIN.size);
  let b = len;
  let anchor = null;
  if (prev && prev.rows.length) {
    a = chIndex(list, prev.rows[0].id);
    if (!prev.tail) b = chAfter(prev);
    if (older) a = Math.max(0, a - CH_WIN.step);
    if (!atEnd) anchor = chAnchor(prev, box);
    if (b - a > CH_WIN.max) {
      const at = anchor ? chIndex(list, anchor.id) : b;
      if (atEnd || !anchor) a = b - CH_WIN.size;
      else {
        a = Math.max(a, at - CH_WIN.step);
        b = Math.min(b, a + CH_WIN.size);
      }
    }
  }
  const v = {
    key, room, list, me, myName: chSigned() && CH.me.name ? String(CH.me.name) : null, lang, today: chToday(),
    ix: chNames(list), rows: [], byId: new Map(), at: new Map(), q: [], lastDk: '',
    gone: new Set(), dirty: new Set(), renamed: new Set(), stale: false, lastId: -Infinity, tail: b === len,
  };
  const drawn = chRows(list.slice(a, b), '', { me, ix: v.ix, room });
  const queue = v.tail ? chQueueRows(key, v.ix) : '';
  box.innerHTML = drawn.html || queue ? drawn.html + queue : chNone(key);
  v.rows = drawn.rows;
  v.lastDk = drawn.lastDk;
  v.lastId = len ? Number(list[len - 1].id) : -Infinity;
  chAttach(v, v.rows, box.firstElementChild);
  v.q = [...box.querySelectorAll(':scope > [data-q]')];
  CHV = v;
  if (anchor) chKeepAnchor(v, box, anchor);
  else if (older) box.scrollTop = oldTop + (box.scrollHeight - oldH);
  else if (atEnd || force || !CH.shown) box.scrollTop = box.scrollHeight;
  CH.shown = true;
}

// What an empty list says: that the room is quiet once the service answered for it, that the chat is not connected
// while no read of it has reached the service (or the service is out of reach), that it is loading while the first
// read is on its way: never an empty box, and never "quiet" of a room that is not known.
function chNone(key) {
  const said = svcDown() ? 'svcOff' : { yes: 'chEmpty', no: 'svcOff' }[CH.reached[key]] || 'onLoading';
  return `<div class="ch-empty" data-t="${said}">${esc(t(said))}</div>`;
}

// Draws what changed in the open list since it was drawn: rows gone, rows changed, new rows at the end (while the
// drawn rows reach it), mentions of names that came or went, the queue; then bounds the list while the view is at
// its end, and the drawn rows. The work follows the changes, not the list's length.
function chDraw(force) {
  chKeep(() => chDrawChanges(force));
}

function chDrawChanges(force) {
  const box = $('chMsgs');
  const v = CHV;
  const room = chOpenRoom();
  const key = chKey(room);
  const list = CH.msgs[key];
  const me = chSigned() ? String(CH.me.steam || '') : null;
  if (!v || v.stale || v.key !== key || v.room !== room || v.list !== list || v.me !== me || v.lang !== lang ||
      v.myName !== (chSigned() && CH.me.name ? String(CH.me.name) : null) || v.today !== chToday() ||
      !v.rows.length || !list.length || (force && !v.tail)) {
    chRender(force);
    return;
  }
  const atEnd = chAtEnd(v, box);
  // Rows that go from above the view keep what the player reads in place.
  let anchor = null;
  if (!atEnd && !force && v.gone.size) {
    const top = box.getBoundingClientRect().top;
    anchor = v.rows.find((r) => !v.gone.has(r.id) && r.el.getBoundingClientRect().bottom > top);
    if (anchor) anchor = { el: anchor.el, y: anchor.el.getBoundingClientRect().top };
  }
  chDrawGone(v);
  if (!v.rows.length) {
    chRender(force);
    return;
  }
  const ctx = { me, ix: v.ix, room };
  for (const id of v.dirty) {
    const r = v.byId.get(id);
    const m = r && chFind(list, id);
    if (!m) continue;
    if (chDayKey(new Date(Number(m.ts) * 1000)) !== r.dk) {
      chRender(force);
      return;
    }
    const one = chRows([m], r.dk, ctx);
    const el = chFragment(one.html).firstElementChild;
    chAtIndex(v, r, false);
    r.el.replaceWith(el);
    r.el = el;
    r.html = one.rows[0].html;
    r.ts = m.ts;
    chAtIndex(v, r, true);
  }
  v.dirty.clear();
  if (v.tail) {
    let n = list.length;
    const last = v.rows[v.rows.length - 1].id;
    while (n > 0 && Number(list[n - 1].id) > last) n--;
    if (list.length - n > CH_WIN.max) {
      // More new messages than a drawing holds: the newest are drawn whole, the list bounded first at its end.
      if ((atEnd || force) && list.length > CH_LIM.keep + CH_LIM.slack) chTrim(key, CH_LIM.keep);
      chRender(force);
      return;
    }
    v.lastDk = chLastDay(v);
    for (const e of v.q) e.remove();
    if (n < list.length) chAppend(v, box, list.slice(n), ctx);
  }
  v.lastId = Number(list[list.length - 1].id);
  if ((atEnd || force) && list.length > CH_LIM.keep + CH_LIM.slack) {
    chTrim(key, CH_LIM.keep);
    chDrawGone(v);
  }
  // Names that came or went: the rows whose text has "@" and the name may be marked differently now.
  for (const name of v.renamed) {
    for (const r of v.at.get(name[0]) || []) {
      if (!r.html.includes('@' + name)) continue;
      r.el.querySelector('.ch-t').innerHTML = chMark(v.ix, r.html);
    }
  }
  v.renamed.clear();
  if (v.tail) chAppendQueue(v, box);
  if (atEnd || force) box.scrollTop = box.scrollHeight;
  else if (anchor) box.scrollTop += anchor.el.getBoundingClientRect().top - anchor.y;
  chBound(v, box, atEnd || force);
  if ((atEnd || force) && v.rows.length > CH_WIN.size) {
    clearTimeout(CH.quiet);
    CH.quiet = setTimeout(chQuiet, CH_QUIET_MS);
  }
}

// The room went quiet: at the list's end the drawn rows go back to the newest `size`.
function chQuiet() {
  CH.quiet = 0;
  const box = $('chMsgs');
  const v = CHV;
  if (!box || !v || chViewOf(v.key) !== v || v.rows.length <= CH_WIN.size || !chAtEnd(v, box)) return;
  // Changes not drawn yet: their drawing comes next and asks again.
  if (v.gone.size || v.dirty.size || v.renamed.size || v.stale || CH.frame) return;
  chRowsDropFront(v, v.rows.length - CH_WIN.size);
  box.scrollTop = box.scrollHeight;
}

// A message of a list by id (the list is in id order).
function chFind(list, id) {
  const i = chIndex(list, id);
  return i < list.length && Number(list[i].id) === id ? list[i] : null;
}

// The stream's messages are drawn at the next frame, however many come; while they keep coming, a drawing waits until
// CH_DRAW_MS after the last one (CH.frame is the frame or the wait).
function chSoon() {
  if (CH.frame) return;
  const frame = () => requestAnimationFrame(() => {
    CH.frame = 0;
    CH.drawnAt = performance.now();
    chDraw(false);
  });
  const wait = CH.drawnAt + CH_DRAW_MS - performance.now();
  CH.frame = wait > 0 ? setTimeout(() => { CH.frame = frame(); }, wait) : frame();
}

function chMention(name) {
  const box = $('chText');
  if (!box || !name) return;
  const v = box.value;
  const a = box.selectionStart == null ? v.length : box.selectionStart;
  const b = box.selectionEnd == null ? a : box.selectionEnd;
  const before = v.slice(0, a);
  const ins = (before && !/\s$/.test(before) ? ' ' : '') + '@' + name + ' ';
  box.value = before + ins + v.slice(b);
  box.focus();
  const at = a + ins.length;
  box.setSelectionRange(at, at);
}

function chUnread() {
  const shownRoom = chOpenRoom();
  for (const tab of document.querySelectorAll('#chTabs .ch-tab')) {
    const r = tab.dataset.room;
    if (r === 'dev') continue;
    let n = 0;
    if (CH.feed) n = r === shownRoom ? CH.unread.feed || 0 : 0;
    else n = CH.unread[chKey(r)] || 0;
    tab.dataset.n = n ? String(n) : '';
  }
}

function chShowRoom() {
  for (const tab of document.querySelectorAll('#chTabs .ch-tab')) tab.classList.toggle('on', tab.dataset.room === CH.room);
  const dev = CH.room === 'dev';
  $('chatPane').classList.toggle('hidden', dev);
  $('devPane').classList.toggle('hidden', !dev);
  if (!dev) {
    CH.chatRoom = CH.room;
    const key = chKey(CH.room);
    CH.unread[key] = 0;
    // Another list: its Tab stop starts at its newest message.
    CH.rove = null;
    CH.roveAt = null;
    chRender(true);
    if (!CH.loaded[key]) {
      CH.loaded[key] = true;
      chLoad(key);
    }
  }
  chUnread();
  if (typeof FB !== 'undefined' && FB) FB.open = dev;
  if (typeof fbWatch === 'function') fbWatch();
}

// ---- Sending ---------------------------------------------------------------------------------------------

function chSay() {
  if (CH.room === 'dev') return;
  const box = $('chText');
  const text = box.value.trim();
  if (!text) return;
  CH.out.push({ cid: chCid(), room: CH.room, text, ts: Math.floor(Date.now() / 1000), state: 'sending', tries: 0 });
  box.value = '';
  chSave();
  chDraw(true);
  chPump();
}

async function chPump() {
  if (CH.pumping) return;
  CH.pumping = true;
  try {
    for (;;) {
      const e = CH.out.find((x) => x.state === 'sending');
      if (!e) break;
      let a;
      try {
        a = await invoke('c_api', { path: 'say', body: { room: e.room, text: e.text, cid: e.cid } });
      } catch (err) {
        a = { ok: false, error: errText(err), retry: true };
      }
      if (!CH.out.includes(e)) continue;
      a = a && typeof a === 'object' ? a : {};
      const key = chKey(e.room);
      let wait = 0;
      if (a.ok === true && a.msg && typeof a.msg === 'object') {
        chDrop(e);
        chPut(key, [a.msg], false);
      } else if (a.ok === true && a.id != null) {
        chDrop(e);
        const me = CH.me || {};
        chPut(key, [{ id: a.id, room: e.room, steam: me.steam, name: me.name, avatar: me.avatar, text: e.text,
          orig: e.text, ts: e.ts, cid: e.cid }], false);
      } else if (a.ok === true) {
        e.state = 'sent';
        setTimeout(() => {
          if (CH.out.includes(e) && e.state === 'sent') {
            chDrop(e);
            chSave();
            chDraw(false);
          }
        }, 300000);
        chSave();
        chDraw(false);
        chLoad(key, 'new');
        continue;
      } else if (a.retry_after != null && isFinite(Number(a.retry_after))) {
        wait = Math.max(0, Number(a.retry_after));
      } else if (a.retry) {
        e.tries = (e.tries || 0) + 1;
        if (e.tries >= 4) e.state = 'failed';
        else wait = CH_WAITS[e.tries - 1];
      } else {
        chDrop(e);
        const box = $('chText');
        if (!box.value) box.value = e.text;
        toast(a.error || 'error', true);
      }
      chSave();
      chDraw(false);
      if (wait) await chSleep(wait);
    }
  } finally {
    CH.pumping = false;
  }
}

// ---- Stream events and polling -------------------------------------------------------------------------

function chEvent(name, d) {
  d = d || {};
  if (name === 'msg') {
    if (typeof d !== 'object' || d.id == null) return;
    chFeedCheck([d]);
    const key = chKey(d.room);
    CH.reached[key] = 'yes';
    if (!chPut(key, [d], true)) return;
    const openKey = chKey(chOpenRoom());
    if (key !== openKey || CH.room === 'dev' || document.hidden) {
      CH.unread[key] = (CH.unread[key] || 0) + 1;
      chUnread();
    }
    if (key === openKey) chSoon();
  } else if (name === 'msg_tr') {
    const key = chKey(chOpenRoom());
    const m = chFind(CH.msgs[key] || [], Number(d.id));
    if (!m) return;
    if (d.ru != null) m.ru = d.ru;
    if (d.en != null) m.en = d.en;
    chClip(m);
    if (chOpenRoom() === 'ru' || chOpenRoom() === 'en') {
      chViewOf(key)?.dirty.add(Number(d.id));
      chSoon();
    }
  } else if (name === 'msg_del') {
    for (const k of Object.keys(CH.msgs)) chRemove(k, new Set([Number(d.id)]));
    chSoon();
  } else if (name === 'reset') {
    const key = chKey(d.room);
    CH.msgs[key] = [];
    CH.full[key] = false;
    if (key === chKey(chOpenRoom())) chRender(true);
    chLoad(key);
  } else if (name === 'me') {
    CH.prof = { ok: true, rating: d.rating, stats: { games: d.games, wins: d.wins, losses: d.losses } };
    chMe();
  }
}

// The online service went out of reach or came back (`back`): the chat says so above its lists (the messages held
// stay), an empty list says it in place of "quiet here", and once it is back every list reads what it missed.
function chSvc(back) {
  $('svcOff').classList.toggle('hidden', !svcDown());
  const key = chKey(chOpenRoom());
  if (!(CH.msgs[key] || []).length) chRender(false);
  if (back) for (const k of chKeys()) chLoad(k, 'new');
}

function streamState(up) {
  STREAM.up = up === true;
  if (STREAM.up) {
    clearTimeout(STREAM.timer);
    clearInterval(STREAM.poll);
    STREAM.timer = null;
    STREAM.poll = null;
    return;
  }
  if (STREAM.timer || STREAM.poll) return;
  STREAM.timer = setTimeout(() => {
    STREAM.timer = null;
    if (STREAM.up || STREAM.poll) return;
    STREAM.poll = setInterval(streamTick, 5000);
    streamTick();
  }, 30000);
}

function streamTick() {
  if (document.hidden) return;
  const n = STREAM.n++;
  if (n % 6 === 0) chHello();
  if (n % 3 === 0) onRefresh();
  for (const k of chKeys()) chLoad(k, 'new');
}

async function chHello() {
  let a;
  try {
    a = await invoke('c_api', { path: 'hello', body: { state: S && S.game_running ? 'game' : 'menu' } });
  } catch {
    return;
  }
  if (a && a.signed_in === false && chSigned()) {
    try { CH.me = await invoke('c_logout', {}); } catch { /* keeps the old status */ }
    CH.prof = null;
    chMe();
  }
}

async function chProfile() {
  if (!chSigned()) return;
  try {
    const a = await invoke('c_api', { path: 'me', body: {} });
    if (a && a.ok) {
      CH.prof = a;
      chMe();
    }
  } catch { /* silent */ }
}

// ---- Player card and sign-in ---------------------------------------------------------------------------

const ME_CHART = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 20V10M10 20V4M16 20v-8M22 20H2"/></svg>';
const ME_EXIT = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M14 4h5v16h-5M10 8l-4 4 4 4M6 12h10"/></svg>';

function chStatsUrl(key) {
  return onHost() + '/stats/?q=' + encodeURIComponent(key) + '&lang=' + encodeURIComponent(lang);
}

function chMe() {
  // Drawn again on sign-in, sign-out and profile answers: the name, Sign in or Cancel that held the focus keeps it.
  keepFocus($('meBox'), chMeDraw);
}

function chMeDraw() {
  if (typeof diagNameFromProfile === 'function') diagNameFromProfile();
  const box = $('meBox');
  const me = CH.me;
  box.classList.toggle('hidden', !me || me.configured === false);
  const signed = chSigned();
  box.classList.toggle('out', !signed);
  $('chLoginRow').classList.toggle('hidden', signed);
  $('chSendRow').classList.toggle('hidden', !signed);
  if (!me) return;
  if (signed) {
    const steam = String(me.steam || '');
    const prof = CH.prof;
    let rating = prof && prof.rating != null ? prof.rating : null;
    if (rating == null && onUser(steam).rating != null) rating = onUser(steam).rating;
    const st = prof && prof.stats ? prof.stats : null;
    let games = '';
    if (st && Number(st.games) > 0) {
      const pct = Math.round((Number(st.wins) || 0) * 100 / Number(st.games));
      games = `<div class="me-games" title="${esc((st.wins || 0) + '–' + (st.losses || 0))}">${esc(t('prGames', { n: st.games, pct }))}</div>`;
    } else if (prof) {
      games = `<div class="me-games">${esc(t('prNoGames'))}</div>`;
    }
    box.innerHTML = `<div class="me-row">${avatar(me.avatar, 'me-av')}` +
      `<button id="meName" class="me-name" type="button" aria-controls="pop" aria-expanded="false" title="${esc(t('chSignedIn', { name: me.name || steam }))}">${esc(me.name || steam)}</button>` +
      `<button id="meStats" class="me-ico" type="button" title="${esc(t('myStats'))}" aria-label="${esc(t('myStats'))}">${ME_CHART}</button>` +
      `<button id="chOut" class="me-ico" type="button" title="${esc(t('chLogout'))}" aria-label="${esc(t('chLogout'))}">${ME_EXIT}</button></div>` +
      (rating != null && isFinite(Number(rating)) ? `<div class="me-rt"><b>${Math.trunc(Number(rating))}</b> 1v1</div>` : '') + games;
    nickBind($('meName'), steam, me.name, false, true);
    nickBind(box.querySelector('.me-av'), steam, me.name, false, true);
    $('chOut').addEventListener('click', chLogout);
    $('meStats').addEventListener('click', () => open(chStatsUrl(steam)));
  } else {
    const label = me.local_name ? t('chLoginAs', { name: me.local_name }) : t('chLogin');
    box.innerHTML = `<div class="me-note">${esc(CH.waiting ? t('chWaiting') : t('prNote'))}</div>` +
      `<button id="chIn" class="gold small" type="button" title="${esc(label)}">${esc(label)}</button>` +
      (CH.waiting ? `<button id="chCancel" class="link-btn" type="button">${esc(t('chCancel'))}</button>` : '');
    $('chIn').addEventListener('click', chLogin);
    if (CH.waiting) {
      $('chCancel').addEventListener('click', () => {
        invoke('c_login_cancel', {}).catch(() => {});
        CH.waiting = false;
        chMe();
      });
    }
  }
}

function chSignedInNow(st) {
  CH.me = st;
  CH.waiting = false;
  chMe();
  chHello();
  chProfile();
  toast(t('chSignedIn', { name: st.name || st.steam || '' }));
  chRender(false);
}

async function chLogin() {
  let a;
  try {
    a = await invoke('c_login_local', {});
  } catch (e) {
    a = { error: errText(e) };
  }
  try { localStorage.removeItem('chNoAuto'); } catch { /* nothing stored */ }
  if (a && a.signed_in) {
    chSignedInNow(a);
    return;
  }
  CH.waiting = true;
  chMe();
  toast(a && a.need_browser ? t('chNeedBrowser') : a && a.no_steam ? t('chNoSteam') : t('chWaitLogin'));
  let st;
  try {
    st = await invoke('c_login', {});
  } catch (e) {
    const why = errText(e);
    if (why === 'cancelled') return;
    CH.waiting = false;
    chMe();
    toast(t('chLoginFail') + ' ' + why, true);
    return;
  }
  chSignedInNow(st);
}

async function chLogout() {
  try { localStorage.setItem('chNoAuto', '1'); } catch { /* not kept */ }
  try { CH.me = await invoke('c_logout', {}); } catch { /* keeps the old status */ }
  CH.prof = null;
  chMe();
  chRender(false);
}

// ---- Mention sound ------------------------------------------------------------------------------------

let chAudio = null;
function chAudioWake() {
  try {
    if (!chAudio) chAudio = new (window.AudioContext || window.webkitAudioContext)();
    else if (chAudio.state === 'suspended') chAudio.resume();
  } catch { /* no sound */ }
}

function chBeep() {
  if (S && S.mute_mention) return;
  try {
    if (!chAudio) chAudioWake();
    if (!chAudio) return;
    const t0 = chAudio.currentTime;
    for (const [f, at] of [[880, 0], [1320, 0.12]]) {
      const o = chAudio.createOscillator();
      const g = chAudio.createGain();
      o.type = 'sine';
      o.frequency.value = f;
      g.gain.setValueAtTime(0.0001, t0 + at);
      g.gain.exponentialRampToValueAtTime(0.25, t0 + at + 0.01);
      g.gain.exponentialRampToValueAtTime(0.0001, t0 + at + 0.11);
      o.connect(g).connect(chAudio.destination);
      o.start(t0 + at);
      o.stop(t0 + at + 0.12);
    }
  } catch { /* no sound */ }
}

// ---- Start ------------------------------------------------------------------------------------------------

function chBind() {
  for (const tab of document.querySelectorAll('#chTabs .ch-tab')) {
    tab.addEventListener('click', () => {
      CH.room = tab.dataset.room;
      try { localStorage.setItem('chRoom', CH.room); } catch { /* not kept */ }
      chShowRoom();
    });
  }
  $('chIn2').addEventListener('click', chLogin);
  $('chSend').addEventListener('click', chSay);
  $('chText').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      chSay();
    }
  });
  const box = $('chMsgs');
  box.addEventListener('scroll', chScrolled);
  // A box that changes height (the window, or the setup guide or announcements above it) keeps the player who was at
  // the newest message there: a smaller box would otherwise show older rows and cut the newest off.
  new ResizeObserver(() => {
    CH.boxH = box.clientHeight;
    if (CH.pin && box.clientHeight) box.scrollTop = box.scrollHeight;
  }).observe(box);
  // Avatars open the player menu (by key too: the focus goes into it); names mention the player (the right button
  // opens the menu).
  const who = (ev) => ev.target.closest('.ch-av, .ch-n');
  box.addEventListener('keydown', chRoveKey);
  box.addEventListener('focusin', (ev) => {
    if (ev.target instanceof Element && ev.target.matches(CH_AUTHOR)) chRoveTo(ev.target);
  });
  // Rows come and go outside the drawings too (more history drawn as the player scrolls, a quiet room's rows).
  new MutationObserver(chRove).observe(box, { childList: true });
  box.addEventListener('click', (ev) => {
    const r = ev.target.closest('[data-retry], [data-del]');
    if (r) {
      const e = CH.out.find((x) => x.cid === (r.dataset.retry || r.dataset.del));
      if (!e) return;
      if (r.dataset.retry) {
        e.state = 'sending';
        e.tries = 0;
        chSave();
        chDraw(false);
        chPump();
      } else {
        chDrop(e);
        chSave();
        chDraw(false);
      }
      return;
    }
    const el = who(ev);
    if (!el) return;
    ev.stopPropagation();
    const name = el.dataset.name || '';
    if (el.classList.contains('ch-n') && name) {
      popClose();
      chMention(name);
    } else if (el.dataset.steam || name) {
      nickMenu(el, el.dataset.steam, name, false, ev.detail === 0);
    }
  });
  box.addEventListener('contextmenu', (ev) => {
    const el = who(ev);
    if (!el || !(el.dataset.steam || el.dataset.name)) return;
    ev.preventDefault();
    ev.stopPropagation();
    nickMenu(el, el.dataset.steam, el.dataset.name);
  });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    CH.unread[chKey(chOpenRoom())] = 0;
    chUnread();
  });
  document.addEventListener('pointerdown', chAudioWake, true);
}

async function chInit() {
  try { CH.me = await invoke('c_status', {}); } catch { CH.me = null; }
  CH.out = chOutLoad();
  listen('c_ev', (ev) => {
    const p = (ev && ev.payload) || {};
    onEvent(p.e, p.d);
    chEvent(p.e, p.d);
  });
  // The native side was left too far behind and counted events instead of sending them: read again.
  listen('c_gap', () => {
    chResync();
    onRefresh();
  });
  listen('c_stream', (ev) => {
    const p = (ev && ev.payload) || {};
    if (webUrl(p.host)) LIVE.host = p.host;
    streamState(p.up === true);
    if (p.up === true) svcSeen(true);
    else svcDropped();
  });
  chBind();
  chMe();
  chShowRoom();
  let noAuto = false;
  try { noAuto = localStorage.getItem('chNoAuto') === '1'; } catch { /* allowed */ }
  if (CH.me && !CH.me.signed_in && CH.me.local_found && CH.me.configured && !noAuto) {
    try {
      const a = await invoke('c_login_local', {});
      if (a && a.signed_in) {
        CH.me = a;
        chMe();
      }
    } catch { /* silent */ }
  }
  await onRefresh();
  let up = false;
  try { up = (await invoke('c_stream_up', {})) === true; } catch { up = false; }
  streamState(up);
  chHello();
  chProfile();
  for (const k of chKeys()) {
    if (CH.loaded[k]) continue; // the open tab's list is on its way already
    CH.loaded[k] = true;
    chLoad(k);
  }
  if (CH.out.some((e) => e.state === 'sending')) chPump();
}
