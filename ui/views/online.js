'use strict';
// ============================================================================================================
// Online block (who looks for a game, who has the launcher open, which matches run) and the player menu.
// The block draws a snapshot of the service's live state, kept current by the event stream's presence,
// match and user events; redraws are gathered so that a burst of events costs one drawing.
// ============================================================================================================

const RACES = ['space_marines', 'chaos_marines', 'eldar', 'orks', 'tyranids', 'imperial_guard', 't_tau',
  'z_unecron', 'ordo_malleus'];
const RACE_ALIAS = { chaos_space_marines: 'chaos_marines', tau: 't_tau', necron: 'z_unecron' };

const LIVE = { users: {}, ingame: [], host: '', ok: false, skew: 0 };
const ON = { shut: onShutLoad(), t: null, users: 0, seen: new Map(), menu: '' };

// Whether the online service can be reached, as the page last learnt it: one fact that every view showing something
// of the service draws from (the Online block, the chat and the developers' pane, the Lobbies view). null while
// nothing has answered or failed yet; true once something answered or while the event stream is up; false after a
// read of the live state, the chat or the lobbies failed, or when the stream dropped and nothing answered within
// SVC_GRACE_MS. A dropped stream is checked at once, so that a lost service shows within seconds, not only when the
// polling starts (30 s later). Back after a break, every view reads again what it shows (the Online block a new
// snapshot, unless this answer was one).
const SVC = { up: null, grace: null };
const SVC_GRACE_MS = 3000;
const svcDown = () => SVC.up === false;

function svcSeen(up, snapshot) {
  clearTimeout(SVC.grace);
  SVC.grace = null;
  const was = SVC.up;
  SVC.up = up;
  if (was === up) return;
  const back = was === false && up;
  onRender();
  if (back && !snapshot) onRefresh();
  if (typeof chSvc === 'function') chSvc(back);
  if (typeof roomsSvc === 'function') roomsSvc();
}

// The event stream ended: ask the service now; without an answer within the grace time it counts as lost.
function svcDropped() {
  clearTimeout(SVC.grace);
  SVC.grace = setTimeout(() => {
    SVC.grace = null;
    svcSeen(false);
  }, SVC_GRACE_MS);
  onRefresh();
}

// The groups "searching" and "launcher" are kept by SteamID in insertion order, so that a presence event
// moves one player at a cost that does not grow with the lists; LIVE.searching and LIVE.launcher read them
// as lists (made once per change) and take a whole list from a snapshot.
const ON_GROUPS = { searching: new Map(), launcher: new Map() };
const ON_LISTS = { searching: null, launcher: null };
for (const g of Object.keys(ON_GROUPS)) {
  Object.defineProperty(LIVE, g, {
    enumerable: true,
    get: () => ON_LISTS[g] || (ON_LISTS[g] = [...ON_GROUPS[g].values()]),
    set: (list) => {
      ON_GROUPS[g] = new Map(listOf(list).map((e) => [String(e && e.steam), e]));
      ON_LISTS[g] = null;
    },
  });
}

function onGroupPut(g, steam, entry) {
  ON_GROUPS[g].delete(steam);
  if (entry) ON_GROUPS[g].set(steam, entry);
  ON_LISTS[g] = null;
}

// Players known by a user event but listed nowhere: the newest ON_SPARE stay (a user event often comes just
// before the presence or match event that lists the player), so that a long run does not keep every player
// ever seen. Pruned when twice as many have gathered, so the cost spreads over that many events.
const ON_SPARE = 1000;
function onPrune() {
  const keep = new Set();
  for (const e of LIVE.searching) keep.add(String(e.steam));
  for (const e of LIVE.launcher) keep.add(String(e.steam));
  for (const m of LIVE.ingame) {
    if (!m) continue;
    for (const p of listOf(m.team1).concat(listOf(m.team2))) keep.add(String(p && p.steam));
    for (const w of listOf(m.watchers)) keep.add(String(w));
  }
  if (typeof CH !== 'undefined' && CH.me && CH.me.steam) keep.add(String(CH.me.steam));
  if (ON.users <= keep.size + 2 * ON_SPARE) return;
  const recent = [...ON.seen.keys()].slice(-ON_SPARE);
  const users = {};
  for (const s of [...keep, ...recent]) if (Object.hasOwn(LIVE.users, s)) users[s] = LIVE.users[s];
  LIVE.users = users;
  ON.seen = new Map(recent.filter((s) => Object.hasOwn(users, s)).map((s) => [s, true]));
  ON.users = Object.keys(users).length;
}

function onShutLoad() {
  try {
    const v = JSON.parse(localStorage.getItem('onShut') || '[]');
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

const nowSec = () => Math.floor(Date.now() / 1000);

// The online service's built-in servers, as the status lists them: the first stands in for the host of the links,
// the second for that of the lobby pictures, until a server has answered.
function builtinServer(i) {
  const list = S && Array.isArray(S.builtin_servers) ? S.builtin_servers : [];
  const base = list[i];
  return typeof base === 'string' && /^https?:\/\/\S/i.test(base) ? base : '';
}

// The service's address for links: the last one that answered, else the first built-in server. Both come from
// the launcher's own list of servers (it names the server that answered); never from what a server sent.
function onHost() {
  return webUrl(LIVE.host) || builtinServer(0);
}

// ---- Snapshots ----------------------------------------------------------------------------------------------

async function liveSnapshot() {
  try {
    const live = await invoke('c_api', { path: 'live' });
    if (live && typeof live === 'object' && live.users) return live;
  } catch { /* an older service: build it from the two lists below */ }
  const [mm, on] = await Promise.all([invoke('mm_live', {}), invoke('c_api', { path: 'online' })]);
  const now = nowSec();
  const users = {};
  const put = (r) => {
    r = r || {};
    const s = r.steam == null ? '' : String(r.steam);
    if (s && !users[s]) users[s] = { name: r.name || 'Player', avatar: r.avatar || '', rating: r.rating };
    return s;
  };
  const onl = listOf(on && on.online);
  for (const r of onl) put(r);
  const ingame = listOf(mm && mm.matches).map((m) => {
    const playing = m.state === 'playing';
    return {
      id: m.id, mode: m.mode, map: m.map,
      state: playing ? 'playing' : 'setup',
      started: playing && m.since != null ? now - Number(m.since) : null,
      team1: listOf(m.team1).map((p) => ({ steam: put(p), race: p && p.race })),
      team2: listOf(m.team2).map((p) => ({ steam: put(p), race: p && p.race })),
      watchers: listOf(m.watchers).map(put).filter((s) => s),
    };
  });
  const busy = new Set();
  for (const m of ingame) {
    for (const p of m.team1.concat(m.team2)) busy.add(p.steam);
    for (const w of m.watchers) busy.add(w);
  }
  const searching = [];
  for (const r of listOf(mm && mm.searching)) {
    const s = put(r);
    if (!s || busy.has(s)) continue;
    searching.push({ steam: s, mode: r.mode, race: r.race, since: now - (Number(r.waiting) || 0) });
    busy.add(s);
  }
  const launcher = [];
  for (const r of onl) {
    const s = r && r.steam != null ? String(r.steam) : '';
    if (!s || busy.has(s)) continue;
    launcher.push({ steam: s, state: r.state || 'menu' });
  }
  return { now, host: mm && mm.host, users, searching, ingame, launcher };
}

// `host`: the server that answered, as the launcher names it (none for the stream's own snapshots, whose
// server the launcher names in "c_stream").
function onLive(snap, host) {
  snap = snap || {};
  LIVE.users = snap.users && typeof snap.users === 'object' ? snap.users : {};
  ON.users = Object.keys(LIVE.users).length;
  ON.seen = new Map();
  LIVE.searching = listOf(snap.searching);
  LIVE.ingame = listOf(snap.ingame);
  LIVE.launcher = listOf(snap.launcher);
  LIVE.ok = true;
  if (webUrl(host)) LIVE.host = host;
  if (snap.now != null) LIVE.skew = Number(snap.now) - Date.now() / 1000;
  onSoon();
  svcSeen(true, true);
}

// A snapshot for the block, or the stale mark when it cannot be had.
async function onRefresh() {
  try {
    // The launcher sets "host" of these answers to the server that gave them.
    const snap = await liveSnapshot();
    onLive(snap, snap && snap.host);
  } catch {
    svcSeen(false);
    onRender();
  }
}

function onEvent(name, d) {
  d = d || {};
  const steam = d.steam == null ? '' : String(d.steam);
  if (name === 'online') {
    onLive(d, null);
  } else if (name === 'user') {
    if (!steam) return;
    if (!Object.hasOwn(LIVE.users, steam)) ON.users++;
    LIVE.users[steam] = { name: d.name, avatar: d.avatar, rating: d.rating };
    ON.seen.delete(steam);
    ON.seen.set(steam, true);
    if (typeof CH !== 'undefined' && CH.me && CH.me.steam === steam) chMe();
    onSoon();
  } else if (name === 'presence') {
    onGroupPut('searching', steam, d.group === 'searching' ? { steam, mode: d.mode, race: d.race, since: d.since } : null);
    onGroupPut('launcher', steam, d.group === 'launcher' ? { steam, state: d.state } : null);
    onSoon();
  } else if (name === 'match') {
    const i = LIVE.ingame.findIndex((m) => m && m.id === d.id);
    if (i >= 0) LIVE.ingame[i] = d;
    else LIVE.ingame.push(d);
    onSoon();
  } else if (name === 'match_end') {
    LIVE.ingame = LIVE.ingame.filter((m) => !m || m.id !== d.id);
    onSoon();
  }
}

// However many events come, the block is drawn at most once per half second.
function onSoon() {
  if (ON.t) return;
  ON.t = setTimeout(() => {
    ON.t = null;
    onRender();
  }, 500);
}

// ---- Small drawing helpers --------------------------------------------------------------------------------

function raceImg(r) {
  r = RACE_ALIAS[r] || r;
  if (r === 'random') {
    return `<span class="race race-rnd" role="img" aria-label="${esc(t('race_random'))}" title="${esc(t('race_random'))}">?</span>`;
  }
  if (RACES.includes(r)) {
    return `<img class="race" src="races/${r}.png" alt="${esc(t('race_' + r))}" title="${esc(t('race_' + r))}">`;
  }
  return '<span class="race"></span>';
}

function onRt(r) {
  if (r == null || r === '' || !isFinite(Number(r))) {
    return `<span class="rt none" title="${esc(t('prNoGames'))}">—</span>`;
  }
  return `<span class="rt">${Math.trunc(Number(r))}</span>`;
}

function onUser(s) {
  const u = LIVE.users[s];
  return u && typeof u === 'object' ? u : {};
}

function onWho(s) {
  const u = onUser(s);
  const open = ON.menu !== '' && ON.menu === (s || u.name || '');
  return `<button class="nm" type="button" data-steam="${esc(s)}" data-name="${esc(u.name || '')}" aria-controls="pop"` +
    ` aria-expanded="${open}">${esc(u.name || 'Player')}</button>`;
}

function onMins(ts) {
  const now = Date.now() / 1000 + LIVE.skew;
  return t('onMin', { n: Math.max(0, Math.round((now - Number(ts)) / 60)) });
}

// "4p_city_ruins" -> "city ruins" (the style capitalises it).
function onMap(m) {
  return String(m == null ? '' : m).replace(/^\d+p_/i, '').replace(/_/g, ' ');
}

// ---- Drawing ------------------------------------------------------------------------------------------------

function onGroup(key, title, count, body) {
  const open = !ON.shut.has(key);
  const has = body !== '';
  return `<div class="on-g ${key}${open ? '' : ' shut'}">` +
    `<button class="on-gh" type="button" data-g="${key}" aria-expanded="${open}"${has ? '' : ' disabled'}>` +
    `<i></i>${esc(title)}<span>${count}</span>${has ? '<b class="chev"></b>' : ''}</button>` +
    (open && has ? `<div class="on-gb">${body}</div>` : '') + '</div>';
}

function onRow(s, extra, cls) {
  const u = onUser(s);
  return `<div class="on-p${cls ? ' ' + cls : ''}">${avatar(u.avatar)}${onWho(s)}${extra}</div>`;
}

// The page language's collation, made once per language.
const ON_COLL = {};
const onCollator = () => ON_COLL[lang] || (ON_COLL[lang] = new Intl.Collator(lang));

function onRender() {
  if (!S || !$('onGroups')) return;
  // Drawn on events and every 30 s as well as on the player's clicks: the focused heading or name keeps the focus.
  keepFocus($('onGroups'), onDraw);
}

function onDraw() {
  const box = $('onGroups');
  // The player whose menu is open: that name is drawn told open (aria-expanded).
  ON.menu = $('pop').classList.contains('nick') ? $('pop').dataset.key || '' : '';
  onPrune();
  let html = '';
  const down = svcDown();
  if (!LIVE.ok) {
    if (down) html = `<div class="on-empty">${esc(t('svcOff'))}</div>`;
    else {
      for (let i = 0; i < 5; i++) html += `<div class="on-skel" role="status" aria-label="${esc(t('onLoading'))}"></div>`;
    }
  } else {
    // Unreachable: the last lists stay below the note, marked as old; "nobody" is never said of what is not known.
    if (down) html += `<div class="on-stale">${esc(t('svcOff'))}</div>`;
    const look = LIVE.searching;
    const lau = LIVE.launcher;
    const games = LIVE.ingame.filter((m) => m && typeof m === 'object');
    if (!down && !look.length && !lau.length && !games.length) html += `<div class="on-empty">${esc(t('onNobody'))}</div>`;
    if (look.length) {
      const body = look.map((e) => {
        const mode = e.mode === 'watch' ? t('onWatcher') : e.mode;
        return onRow(String(e.steam), raceImg(e.race) + `<span class="tag" title="${esc(mode)}">${esc(mode)}</span>`);
      }).join('');
      html += onGroup('look', t('onSearching'), look.length, body);
    }
    if (lau.length) {
      const coll = onCollator();
      const rows = lau.map((e) => [String(onUser(String(e.steam)).name || ''), e])
        .sort((a, b) => coll.compare(a[0], b[0])).map((x) => x[1]);
      const body = rows.map((e) => {
        const st = /^(menu|game|search|match)$/.test(e.state) ? e.state : 'menu';
        return onRow(String(e.steam), onRt(onUser(String(e.steam)).rating) +
          `<span class="st st-${st}" title="${esc(t('st_' + st))}"></span>`, 'on-u');
      }).join('');
      html += onGroup('launcher', t('chMembers'), lau.length, body);
    }
    if (games.length) {
      let n = 0;
      const body = games.map((m) => {
        const t1 = listOf(m.team1);
        const t2 = listOf(m.team2);
        n += t1.length + t2.length;
        const playing = m.state === 'playing';
        const since = playing && m.started != null ? t('onStatePlaying') + ' · ' + onMins(m.started)
          : playing ? t('onStatePlaying') : t('onStateCreating');
        const side = (team) => team.map((p) => onRow(String(p && p.steam), raceImg(p && p.race) +
          onRt(onUser(String(p && p.steam)).rating))).join('');
        const w = listOf(m.watchers).map((s) => onWho(String(s)));
        return '<div class="on-mc"><div class="on-mh">' +
          `<span class="tag ${playing ? 'playing' : 'creating'}" title="${esc(m.mode)}">${esc(m.mode)}</span>` +
          `<span class="map" title="${esc(onMap(m.map))}">${esc(onMap(m.map))}</span><span class="since">${esc(since)}</span></div>` +
          side(t1) + `<div class="vs">vs</div>` + side(t2) +
          (w.length ? `<div class="on-wt">${esc(t('onWatchers'))}: ${w.join(', ')}</div>` : '') + '</div>';
      }).join('');
      html += onGroup('match', t('onInMatchH'), n, body);
    }
  }
  const total = $('onTotal');
  // The count is of who is online now: not shown while that cannot be known.
  if (LIVE.ok && !down) {
    const all = new Set();
    for (const e of LIVE.searching) all.add(String(e.steam));
    for (const m of LIVE.ingame) {
      if (!m) continue;
      for (const p of listOf(m.team1).concat(listOf(m.team2))) all.add(String(p && p.steam));
      for (const w of listOf(m.watchers)) all.add(String(w));
    }
    for (const e of LIVE.launcher) all.add(String(e.steam));
    total.textContent = String(all.size);
  } else {
    total.textContent = '';
  }
  box.innerHTML = html;
  box.classList.toggle('stale', LIVE.ok && down);
  $('onLadder').classList.toggle('hidden', !webUrl(LIVE.host));
}

// The player a name button or a row's avatar stands for (the row's name button), bound once on the block
// instead of on every drawing's buttons.
function onWhoAt(target) {
  const el = target.closest('#onGroups button.nm, #onGroups .on-p .av');
  const b = el && (el.matches('button.nm') ? el : el.closest('.on-p').querySelector('button.nm'));
  return b && (b.dataset.steam || b.dataset.name) ? { el, b } : null;
}

function bindOnline() {
  $('onGroups').addEventListener('contextmenu', (ev) => {
    const who = onWhoAt(ev.target);
    if (!who) return;
    ev.preventDefault();
    ev.stopPropagation();
    nickMenu(who.el, who.b.dataset.steam, who.b.dataset.name);
  });
  $('onGroups').addEventListener('click', (ev) => {
    const who = onWhoAt(ev.target);
    if (who) {
      ev.stopPropagation();
      nickMenu(who.el, who.b.dataset.steam, who.b.dataset.name, false, ev.detail === 0);
      return;
    }
    const h = ev.target.closest('.on-gh');
    if (!h || h.disabled) return;
    const g = h.dataset.g;
    if (ON.shut.has(g)) ON.shut.delete(g);
    else ON.shut.add(g);
    try { localStorage.setItem('onShut', JSON.stringify([...ON.shut])); } catch { /* not kept */ }
    onRender();
  });
  $('onLadder').addEventListener('click', () => { if (webUrl(LIVE.host)) open(LIVE.host + '/ladder/'); });
  // The minutes move on without events.
  setInterval(() => { if (LIVE.ok) onRender(); }, 30000);
}

// ---- Player menu --------------------------------------------------------------------------------------------

// `byKey`: opened by Enter or Space, when the focus goes to the menu's first entry (popShow).
function nickMenu(anchor, steam, name, noTag, byKey) {
  steam = steam == null ? '' : String(steam);
  name = name == null ? '' : String(name);
  const key = steam || name;
  const pop = $('pop');
  if (!key || (pop.dataset.key === key && !pop.classList.contains('hidden'))) {
    popClose();
    return;
  }
  const stats = onHost() + '/stats/?q=' + encodeURIComponent(key) + '&lang=' + encodeURIComponent(lang);
  const profile = steam ? 'https://steamcommunity.com/profiles/' + encodeURIComponent(steam) : '';
  const me = typeof CH !== 'undefined' && CH.me && CH.me.signed_in ? String(CH.me.steam || '') : null;
  const tag = !noTag && name && me !== null && me !== steam;
  pop.innerHTML = '<div class="nick-menu">' +
    (tag ? `<button type="button" data-a="tag">${esc(t('onTag'))}</button>` : '') +
    `<button type="button" data-a="stats">${esc(t('nickStats'))}</button>` +
    (steam ? `<button type="button" data-a="steam">${esc(t('nickSteam'))}</button>` : '') + '</div>';
  for (const b of pop.querySelectorAll('button')) {
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      popClose();
      if (b.dataset.a === 'tag') chMention(name);
      else open(b.dataset.a === 'stats' ? stats : profile);
    });
  }
  pop.dataset.key = key;
  pop.classList.add('nick');
  popShow(anchor, name || steam, byKey);
  const r = anchor.getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  const left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8));
  let top = r.bottom + 4;
  if (top + h > window.innerHeight - 8) top = r.top - 4 - h;
  pop.style.left = left + 'px';
  pop.style.top = top + 'px';
}

function nickBind(el, steam, name, mention, noTag) {
  if (!el) return;
  steam = steam == null ? '' : String(steam);
  name = name == null ? '' : String(name);
  if (!steam && !name) return;
  el.style.cursor = 'pointer';
  el.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    nickMenu(el, steam, name, noTag);
  });
  el.addEventListener('click', (ev) => {
    ev.stopPropagation();
    if (mention && name) {
      popClose();
      chMention(name);
    } else {
      nickMenu(el, steam, name, noTag, ev.detail === 0);
    }
  });
}

// A click elsewhere or Escape closes the player menu.
document.addEventListener('click', (ev) => {
  const pop = $('pop');
  if (pop.classList.contains('nick') && !pop.contains(ev.target)) popClose();
});
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && $('pop').classList.contains('nick')) popClose();
});
