'use strict';
// ============================================================================================================
// Lobbies view: the custom games being set up right now in the game's public lobby list, as the online service
// passes it on. One card per lobby; the list is read again every 15 seconds, only while the view is shown.
// With the room-join add-on on, an open lobby of the mod offers Join, which asks the game to walk in.
// ============================================================================================================

const RM = { timer: null, host: '' };
const ROOMS_EVERY_MS = 15000;
// The join button comes back after this long; the add-on itself drops a second join for the same lobby.
const ROOMS_JOIN_LOCK_MS = 2000;

const EYE_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M2 12s3.6-6.5 10-6.5S22 12 22 12s-3.6 6.5-10 6.5S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></svg>';
const ENTER_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M13 4h5a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-5M4 12h11M11 8l4 4-4 4"/></svg>';
const LOCK_ICON = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="5" y="11" width="14" height="9" rx="1.5"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/></svg>';

// Bound to every header tab click, after the view switch: the refresh runs only while the view is shown.
function roomsWatch() {
  clearInterval(RM.timer);
  RM.timer = null;
  if ($('rooms').classList.contains('hidden')) return;
  roomsLoad();
  RM.timer = setInterval(() => { if (!document.hidden) roomsLoad(); }, ROOMS_EVERY_MS);
}

function roomsBind() {
  for (const tab of document.querySelectorAll('header .tab')) tab.addEventListener('click', roomsWatch);
}

// Pictures of the lobby list live below the assets address of the server that answered the list, or, until one
// has, of the online service's second built-in server. Without either the embedded race pictures stand in.
function roomsAssets() {
  const host = RM.host || builtinServer(1);
  return host ? host + '/vorna/assets/' : '';
}

// The list cannot be had: said in its place, and no count ("0" would claim that nobody sets up a game).
function roomsOff() {
  $('roomsN').textContent = '';
  $('roomsList').innerHTML = `<div class="note">${esc(t('svcOff'))}</div>`;
  $('roomsList').dataset.off = '1';
}

// The online service went out of reach or came back: the view, when shown, says so at once or reads the list again.
function roomsSvc() {
  if (!$('roomsList') || $('rooms').classList.contains('hidden')) return;
  if (svcDown()) roomsOff();
  else if ($('roomsList').dataset.off === '1') roomsLoad();
}

async function roomsLoad() {
  const list = $('roomsList');
  if (!list) return;
  // Until the first answer the list is not known: said, not shown empty (a read may take its 10 s).
  if (!list.childElementCount) list.innerHTML = `<div class="note">${esc(t('onLoading'))}</div>`;
  let a;
  try {
    a = await invoke('rooms_live', {});
  } catch {
    svcSeen(false);
    roomsOff();
    return;
  }
  a = a && typeof a === 'object' ? a : {};
  if (typeof a.host === 'string' && a.host) RM.host = a.host;
  const rooms = listOf(a.rooms).filter((r) => r && typeof r === 'object');
  $('roomsN').textContent = String(rooms.length);
  delete list.dataset.off;
  // Read again every 15 s: a Join button or a name that held the focus keeps it.
  keepFocus(list, () => {
    list.innerHTML = rooms.length
      ? `<div class="rooms-grid">${rooms.map(roomCard).join('')}</div>`
      : `<div class="note">${esc(t('roomsNone'))}</div>`;
  });
  // A missing hero picture falls back to the race picture, once.
  for (const img of list.querySelectorAll('img[data-fb]')) {
    img.addEventListener('error', () => {
      const fb = img.dataset.fb;
      img.removeAttribute('data-fb');
      if (fb) img.src = fb;
    }, { once: true });
  }
  for (const b of list.querySelectorAll('.rjoin')) {
    b.addEventListener('click', () => fazzelik(b.dataset.room, b.dataset.name, b));
  }
  for (const el of list.querySelectorAll('.teams .nm, .robs .nm')) {
    nickBind(el, el.dataset.steam || '', el.dataset.name || '', false, true);
  }
  // Told after the list is drawn, so that the service coming back with this answer reads nothing again.
  svcSeen(true);
}

// Two ASCII letters give the flag emoji (regional indicator symbols); anything else none.
function roomFlag(country) {
  const c = String(country ?? '');
  if (!/^[A-Za-z]{2}$/.test(c)) return '';
  const u = c.toUpperCase();
  return String.fromCodePoint(0x1f1a5 + u.charCodeAt(0), 0x1f1a5 + u.charCodeAt(1));
}

// The room-join add-on is on: the status names its library, or an enabled add-on is it (any release suffix).
function fazzelikOn() {
  if (!S) return false;
  if (S.fazzelik_dll) return true;
  return listOf(S.components).some((c) => c && c.enabled === true &&
    String(c.id ?? '').replace(/(_r\d+|_off)$/, '') === 'fazzelik');
}

async function fazzelik(id, name, button) {
  if (button) button.disabled = true;
  try {
    const r = (await invoke('room_join', { id: Number(id), name: String(name ?? '') })) || {};
    if (r.running === true) {
      if (r.front !== true) toast(t('roomsJoinRunning'), false);
    } else {
      toast(t('roomsJoinStart', { name: name ?? '' }), false);
      doPlay(false);
    }
  } catch (e) {
    toast(errText(e), true);
  }
  if (button) setTimeout(() => { button.disabled = false; }, ROOMS_JOIN_LOCK_MS);
}

// The map as the player reads it: 4p_city_ruins -> city ruins (the style capitalises it).
function roomMapText(r) {
  if (typeof r.map_title === 'string' && r.map_title) return r.map_title;
  return String(r.map ?? '').replace(/^\d+p_/i, '').replace(/_/g, ' ');
}

// Player slots: the lobby's cap, else the digit before "p_" that begins the map's file name, else unknown (0).
function roomSlots(r) {
  const cap = Number(r.cap);
  if (Number.isFinite(cap) && cap > 0) return Math.floor(cap);
  const m = /^(\d)p_/i.exec(String(r.map ?? ''));
  return m ? Number(m[1]) : 0;
}

const roomIsObserver = (p) => p.observer === true || (p.team != null && p.team !== 0 && p.team !== 1);

function roomPic(p) {
  const race = typeof p.race === 'string' ? p.race : '';
  if (!race) return raceImg('random');
  const base = roomsAssets();
  const raceUrl = base ? base + 'races/' + encodeURIComponent(race) + '.png' : 'races/' + encodeURIComponent(race) + '.png';
  const hero = typeof p.hero === 'string' && p.hero ? p.hero : '';
  if (!hero || !base) return `<img class="race" src="${esc(raceUrl)}" alt="">`;
  const heroUrl = base + 'heroes/' + encodeURIComponent(race) + '_' + encodeURIComponent(hero) + '.png';
  return `<img class="race" src="${esc(heroUrl)}" data-fb="${esc(raceUrl)}" alt="">`;
}

// A name opens the player menu (nickBind): a Tab stop used by Enter and Space as by a click (app.js).
function roomName(p) {
  const name = p.name == null ? '' : String(p.name);
  const steam = String(p.steam ?? '');
  const act = steam || name ? ' role="button" tabindex="0" aria-controls="pop" aria-expanded="false"' : '';
  return `<span class="nm" data-steam="${esc(steam)}" data-name="${esc(name)}"${act}>${esc(name)}</span>`;
}

// Whether this system draws a flag for two regional indicator symbols: without a colour emoji font they come out
// as two empty boxes, and the country's two capital letters read better. Decided once, on a canvas: a flag is drawn
// in colours of its own, boxes and letters in the one colour they are given. A test may set it beforehand.
let FLAG_EMOJI = null;
function flagsDrawn() {
  if (FLAG_EMOJI !== null) return FLAG_EMOJI;
  FLAG_EMOJI = false;
  try {
    const c = document.createElement('canvas');
    c.width = 40;
    c.height = 32;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.font = '24px ' + getComputedStyle(document.body).fontFamily;
    g.textBaseline = 'top';
    g.fillStyle = '#000';
    g.fillText(roomFlag('de'), 0, 2);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 128 && Math.max(px[i], px[i + 1], px[i + 2]) > 60) { FLAG_EMOJI = true; break; }
    }
  } catch { /* no canvas: letters */ }
  return FLAG_EMOJI;
}

function roomFlagMark(p) {
  const f = roomFlag(p.country);
  if (!f) return '';
  const cc = String(p.country).toUpperCase();
  return flagsDrawn() ? `<span class="flag" title="${esc(cc)}">${f}</span>` : `<span class="flag cc">${esc(cc)}</span>`;
}

function roomRating(p) {
  if (p.rating == null || p.rating === '') return '';
  return `<span class="rt" title="${esc(p.rating)}">${esc(p.rating)}</span>`;
}

function roomRow(p) {
  return `<div class="rp${p.host === true ? ' host' : ''}">${roomPic(p)}${roomFlagMark(p)}${roomName(p)}${roomRating(p)}</div>`;
}

function roomGameTag(game) {
  if (game === 'vorna') return '<span class="tag vorna">Vorna</span>';
  if (game === 'vanilla') return `<span class="tag van">${esc(t('roomsVan'))}</span>`;
  if (game === 'other') return `<span class="tag oth">${esc(t('roomsOther'))}</span>`;
  return '';
}

function roomCard(r) {
  const players = listOf(r.players).filter((p) => p && typeof p === 'object');
  const observers = players.filter(roomIsObserver);
  const teams = [[], []];
  for (const p of players) if (!roomIsObserver(p)) teams[p.team === 1 ? 1 : 0].push(p);
  const slots = roomSlots(r);
  const perTeam = slots ? Math.max(1, Math.round(slots / 2)) : 0;
  const free = `<div class="rp free">${esc(t('roomsFree'))}</div>`;
  const teamCol = (list) => `<div class="team">${list.map(roomRow).join('')}${free.repeat(Math.max(0, perTeam - list.length))}</div>`;

  const obsCount = Math.max(Number(r.observers) > 0 ? Math.floor(Number(r.observers)) : 0, observers.length);
  let obs = '';
  if (obsCount > 0) {
    let who;
    if (observers.length) {
      who = observers.map((p) => `<span class="ob">${roomFlagMark(p)}${roomName(p)}</span>`).join('<span class="sep">·</span>');
      if (obsCount > observers.length) who += `<span class="more">+${esc(obsCount - observers.length)}</span>`;
    } else {
      who = `<span class="more">${esc(obsCount)}</span>`;
    }
    obs = `<div class="robs" title="${esc(t('roomsObs'))}">${EYE_ICON}${who}</div>`;
  }

  const locked = r.password === true;
  const full = r.free != null && r.free !== '' && Number(r.free) <= 0;
  const hasId = r.id != null && r.id !== '';
  const join = fazzelikOn() && r.game === 'vorna' && !locked && !full && hasId
    ? `<button class="rjoin" type="button" title="${esc(t('roomsJoin'))}" aria-label="${esc(t('roomsJoin'))}" data-room="${esc(r.id)}" data-name="${esc(r.name ?? '')}">${ENTER_ICON}</button>`
    : '';
  const name = r.name == null || r.name === '' ? '' : String(r.name);

  // The minimap's path comes from the service: percent-encoded, it cannot end its url() early.
  const base = roomsAssets();
  const mm = base && typeof r.minimap === 'string' && r.minimap
    ? ` style="background-image:url('${esc(cssUrl(base + r.minimap))}')"` : '';

  const nPlayers = teams[0].length + teams[1].length;
  const mapLine = esc(iso(roomMapText(r))) + (slots ? ` · ${esc(nPlayers)}/${esc(slots)}` : '');
  return '<div class="room">' +
    `<div class="mmap"${mm}></div>` +
    '<div class="rbody">' +
      '<div class="rh">' +
        (r.mode != null && r.mode !== '' ? `<span class="tag mode" title="${esc(r.mode)}">${esc(r.mode)}</span>` : '') +
        roomGameTag(r.game) +
        (locked ? `<span class="tag lock" title="${esc(t('roomsPw'))}">${LOCK_ICON}</span>` : '') +
        `<span class="rn" title="${esc(name)}">${esc(name || '—')}</span>` +
        join +
      '</div>' +
      `<div class="rmap" title="${esc(roomMapText(r))}">${mapLine}</div>` +
      `<div class="teams">${teamCol(teams[0])}${teamCol(teams[1])}</div>` +
      obs +
      (locked ? `<div class="rfoot">${esc(t('roomsPw'))}</div>` : '') +
    '</div>' +
  '</div>';
}
