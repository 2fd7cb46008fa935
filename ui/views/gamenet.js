'use strict';
// ============================================================================================================
// Settings -> Online play: the game network check from this computer - Relic, the maker's relay nodes, its
// automatch servers and the forwarding servers, each judged by the rule the add-ons use - and whether the
// add-ons concerned (zelgo_r2, zelgo_fwd, kimbraxo) are on. The check runs by the button and once on the
// tab's first opening, never while the game runs.
// ============================================================================================================

// The last report that was not skipped; true while game_net_check is awaited; true once the tab was opened.
let GN = null;
let GN_BUSY = false;
let GN_OPENED = false;
// Place labels of the maker's relay nodes, keyed by IPv4 address (a maker's build lists its nodes here).
const GN_PLACE = {};
// The same by the place name the report gives its built-in nodes, so that they read in the player's language
// whatever their addresses.
const GN_PLACE_NAMES = { Poland: 'gnPoland', Germany: 'netGermany', Moscow: 'netMoscow', 'Moscow 2': 'gnMoscow2' };

function gnName(n) {
  if (!n) return '';
  const key = (Object.prototype.hasOwnProperty.call(GN_PLACE, n.ip) && GN_PLACE[n.ip]) ||
    (Object.prototype.hasOwnProperty.call(GN_PLACE_NAMES, n.name) && GN_PLACE_NAMES[n.name]);
  if (key) return t(key);
  return n.name ? String(n.name) : String(n.ip ?? '');
}

// Seconds with one decimal from milliseconds.
const gnSecs = (ms) => (Math.round((Number(ms) || 0) / 100) / 10).toFixed(1);

function renderGameNet() {
  const list = $('gnList');
  if (!list || !S) return;
  const comp = (id) => statusComp(id);
  const on = (id) => { const c = comp(id); return !!c && c.enabled === true; };
  const headChip = (id) => {
    const c = comp(id);
    if (!c) return '<span class="net-c off">' + esc(t('gnTickNone')) + '</span>';
    return c.enabled === true ? '<span class="net-c hot">' + esc(t('gnTickOn')) + '</span>'
      : '<span class="net-c off">' + esc(t('gnTickOff')) + '</span>';
  };
  const head = (key, chip) => '<div class="net-gh">' + esc(t(key)) + (chip || '') + '</div>';
  const chipOf = (text, cls) => '<span class="net-c' + (cls ? ' ' + cls : '') + '">' + esc(text) + '</span>';
  const row = (cls, place, host, details, chip) => '<div class="net-r gn-r ' + cls + '"><i></i>' +
    '<span class="net-p">' + esc(place) + '</span><span class="net-h">' + esc(host) + '</span>' +
    '<span class="gn-i">' + esc(details) + '</span>' + (chip || '<span></span>') + '</div>';
  const note = (text) => '<div class="note">' + esc(text) + '</div>';
  const waiting = (key) => (S.game_running ? '' : note(t(key)));
  const sum = (cls, text, button) => '<div class="gn-sum ' + cls + '"><span>' + esc(text) + '</span>' + (button || '') + '</div>';
  const checkWait = () => waiting(GN_BUSY ? 'gnChecking' : 'gnNever');

  const R = (GN && GN.relic) || FWD_LAST;
  const problem = !!R && R.problem === true;
  const nodes = listOf(GN && GN.nodes);
  const nearest = GN && GN.nearest ? nodes.find((n) => n && n.ip === GN.nearest) || null : null;
  const usable = nodes.filter((n) => n && n.udp && n.udp.usable === true);
  let html = '';

  // 1. Relic.
  html += '<div class="gn-b">' + head('gnRelic');
  if (R && Array.isArray(R.relays_ms)) {
    const relays = listOf(R.relays);
    R.relays_ms.forEach((ms, i) => {
      const cls = ms < 0 ? 'bad' : ms > 200 ? 'warn' : 'ok';
      const detail = ms < 0 ? t('gnClosed') : ms > 200 ? t('gnSlowMs', { n: ms }) : t('netMs', { n: ms });
      html += row(cls, t('gnRelicRelay'), relays[i] ?? '', detail);
    });
    html += row(R.stream_ok === true ? 'ok' : 'bad', t('gnRelicApi'), R.stream_host ?? '',
      R.stream_ok === true ? t('gnStreamOk', { kb: R.stream_kb ?? 0, s: R.stream_s ?? 0 }) : t('gnStreamCut', { kb: R.stream_kb ?? 0 }));
    if (!problem) html += sum('ok', t('gnRelicOk'));
    else if (on('zelgo_fwd')) html += sum('warn', t('gnRelicFwdOn', { why: relicWhy(R) }));
    else html += sum('bad', t('gnRelicBad', { why: relicWhy(R) }));
  } else {
    html += waiting('gnRelicWait');
  }
  html += '</div>';

  // 2. Our servers for games.
  html += '<div class="gn-b">' + head('gnOwn', headChip('zelgo_r2'));
  if (nodes.length) {
    for (const n of nodes) {
      const u = (n && n.udp) || {};
      const answered = u.ms != null;
      const good = u.usable === true;
      const details = [answered ? t('gnUdpMs', { n: u.ms }) : t('gnUdpNone')];
      if (answered) details.push(good ? t('gnBurst', { got: u.got, n: u.n }) : t('gnBurstCut', { got: u.got, n: u.n, tail: u.tail }));
      const tcp = (n && n.tcp) || {};
      details.push(tcp.state === 'ok' ? t('gnTcpOk', { kb: tcp.kb }) : tcp.state === 'cut' ? t('gnTcpCut', { kb: tcp.kb }) : t('gnTcpNone'));
      const chip = n === nearest ? chipOf(t('gnNearest')) : !good ? chipOf(t('gnNotUsed'), 'off') : '';
      html += row(good ? 'ok' : answered ? 'warn' : 'bad', gnName(n), n.ip ?? '', details.join(' · '), chip);
    }
    if (comp('zelgo_r2')) {
      if (!on('zelgo_r2')) html += sum('na', t('gnOwnOff'));
      else if (nearest) html += sum('ok', t('gnOwnPick', { node: gnName(nearest) }));
      else html += sum('bad', t('gnOwnNone'));
    }
    html += note(t('gnOwnHow') + ' ' + t('gnTcpInfo'));
    html += note(t(GN.list === 'ladder' ? 'gnListLadder' : 'gnListBuiltin', { port: GN.port }));
  } else {
    html += checkWait();
  }
  html += '</div>';

  // 3. Our automatch servers.
  html += '<div class="gn-b">' + head('gnLobby', headChip('kimbraxo'));
  const lobby = (GN && GN.lobby) || {};
  const servers = listOf(lobby.servers);
  if (servers.length) {
    servers.forEach((s, i) => {
      s = s || {};
      const connected = s.connect_ms != null;
      const details = [s.state === 'dns' ? t('gnLobbyDns') : s.state === 'none' ? t('gnLobbyNone') : t('gnLobbyConn', { n: s.connect_ms })];
      if (connected) {
        const vals = { b: s.bytes ?? 0, s: gnSecs(s.stream_ms) };
        if (s.stream === false) details.push(t('gnLobbyNoStream'));
        else if (s.state === 'ok') details.push(t('gnLobbyStream', vals));
        else if (s.state === 'cut') details.push(t('gnLobbyCut', vals));
        else details.push(t('gnLobbyNoAns'));
      }
      const chip = i === lobby.pick ? chipOf(t('gnLobbyUsed')) : s.state !== 'ok' ? chipOf(t('gnNotUsed'), 'off') : '';
      const cls = s.state === 'ok' ? 'ok' : connected ? 'warn' : 'bad';
      html += row(cls, s.host + ':' + s.port, s.ip && s.ip !== s.host ? s.ip : '', details.join(' · '), chip);
    });
    if (comp('kimbraxo')) {
      const picked = lobby.pick != null ? servers[lobby.pick] : null;
      if (!on('kimbraxo')) html += sum('na', t('gnLobbyOff'));
      else if (picked) html += sum('ok', t('gnLobbyPick', { host: picked.host + ':' + picked.port }));
      else html += sum('bad', t('gnLobbyRelic'));
    }
    html += note(t('gnLobbyHow'));
  } else {
    html += checkWait();
  }
  html += '</div>';

  // 4. Forwarding servers.
  html += '<div class="gn-b">' + head('gnFwd', headChip('zelgo_fwd'));
  let fwdButton = false;
  if (nodes.length) {
    if (comp('zelgo_fwd')) {
      const fwdOn = on('zelgo_fwd');
      if (usable.length) html += sum(fwdOn ? 'ok' : 'na', t('gnFwdFit', { list: usable.map(gnName).join(', ') }));
      if (fwdOn) {
        html += nearest ? sum('ok', t('gnFwdVia', { node: gnName(nearest) })) : sum('bad', t('gnFwdNone'));
      } else if (problem) {
        if (nearest) {
          fwdButton = true;
          html += sum('warn', t('gnFwdOff'), '<button id="gnFwdOn" class="gold small" type="button">' + esc(t('fwdOn')) + '</button>');
        } else {
          html += sum('bad', t('gnFwdNone'));
        }
      } else {
        html += sum('na', t(R ? 'gnFwdNotNeeded' : 'gnFwdOff'));
      }
    }
  } else {
    html += checkWait();
  }
  html += '</div>';

  keepFocus(list, () => { list.innerHTML = html; });
  if (fwdButton) {
    const b = $('gnFwdOn');
    offWhy(b, GN_BUSY ? t('gnChecking') : busyWhy());
    b.addEventListener('click', () => fwdTurnOn());
  }
  offWhy($('gnCheck'), S.game_running ? t('gnGame') : GN_BUSY ? t('gnChecking') : '');
  $('gnNote').textContent = t(S.game_running ? 'gnGame' : GN_BUSY ? 'gnChecking' : 'gnNote');
  let when = '';
  if (GN && Number.isFinite(Number(GN.ts))) {
    let time = '';
    try {
      time = new Date(Number(GN.ts) * 1000).toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' });
    } catch { time = ''; }
    when = t('gnWhen', { time });
  }
  $('gnWhen').textContent = when;
}

async function gameNetCheck() {
  if (GN_BUSY || !S || S.game_running) {
    renderGameNet();
    return;
  }
  GN_BUSY = true;
  renderGameNet();
  try {
    const r = await invoke('game_net_check', {});
    if (r && typeof r === 'object' && !r.skipped) {
      GN = r;
      // The offer follows the newest check.
      if (r.relic && Array.isArray(r.relic.relays_ms)) {
        FWD = r.relic;
        FWD_LAST = r.relic;
        renderFwdBanner();
      }
    }
  } catch (e) {
    toast(errText(e), true);
  }
  GN_BUSY = false;
  renderGameNet();
}

function bindGameNet() {
  $('gnCheck').addEventListener('click', () => gameNetCheck());
}
