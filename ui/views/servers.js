'use strict';
// ============================================================================================================
// The Relic check after start-up with the forwarding offer in the header, and Settings -> Servers: how the
// maker's file mirrors and the online service's servers answer from this computer, in their reach order.
// The Online play view shares FWD_LAST, relicWhy, fwdTurnOn and the row styles.
// ============================================================================================================

// FWD (app.js): the Relic check behind the offer. FWD_LAST: the latest check that was not skipped, kept when
// the offer is answered. NET_LAST: the reachability status last drawn.
let FWD_LAST = null;
let NET_LAST = null;
// True while the player's own net_check is awaited.
let NET_BUSY = false;
// Place labels of the maker's server hosts, keyed by host name (a maker's build lists its hosts here:
// the server in Moscow as netMoscow, the two in Germany as netGermany).
const NET_PLACE = {};
// Public buckets of Cloudflare's storage service live under this domain.
const R2_DOMAIN = '.r2.dev';

// The reason of a Relic check in the player's language; '' for none.
function relicWhy(r) {
  if (!r) return '';
  if (Number(r.closed) > 0) {
    const m = Array.isArray(r.relays) ? r.relays.length : Array.isArray(r.relays_ms) ? r.relays_ms.length : 3;
    return t('gnWhyClosed', { n: r.closed, m });
  }
  if (r.stream_ok === false) return t('gnWhyStream', { kb: r.stream_kb ?? 0 });
  if (Number(r.median_ms) > 200) return t('gnWhySlow', { n: r.median_ms });
  if (r.old_bridge === true) return t('gnWhyBridge');
  return typeof r.why === 'string' ? r.why : '';
}

async function relicProbe() {
  try {
    FWD = await invoke('relic_probe', {});
  } catch {
    FWD = null;
  }
  if (FWD && !FWD.skipped) FWD_LAST = FWD;
  if (S) {
    renderFwdBanner();
    renderGameNet();
  }
}

// A dismissed offer stays away for the rest of the month in UTC.
function fwdMonthKey() {
  const d = new Date();
  return 'fwdoffer:' + d.getUTCFullYear() + '-' + String(d.getUTCMonth() + 1).padStart(2, '0');
}

function statusComp(id) {
  return listOf(S && S.components).find((c) => c && c.id === id) || null;
}

function renderFwdBanner() {
  const banner = $('fwdBanner');
  const fwd = statusComp('zelgo_fwd');
  const show = !!(S && FWD && FWD.problem === true && fwd && fwd.enabled !== true &&
    !listOf(S.dismissed).includes(fwdMonthKey()) && !S.in_game_dir);
  banner.classList.toggle('hidden', !show);
  if (!show) return;
  const text = t('fwdOffer', { why: relicWhy(FWD) });
  $('fwdText').textContent = text;
  banner.title = text;
  $('fwdBtn').textContent = t('fwdOn');
  $('fwdLater').textContent = t('fwdLater');
  offWhy($('fwdBtn'), busyWhy());
}

// Turns the forwarding add-on on (never without the player's click) and brings it into the game folder.
async function fwdTurnOn() {
  try {
    await invoke('set_component', { id: 'zelgo_fwd', on: true });
    if (S && S.installed_version) {
      await invoke('start_update', { repair: false, componentsOnly: true });
      if (S) S.busy = true;
    }
  } catch (e) {
    toast(errText(e), true);
    try { await reload(); } catch { /* the next read draws it */ }
    return;
  }
  toast(t('fwdDone'), false);
  FWD = null;
  try { await reload(); } catch { /* the next read draws it */ }
}

async function fwdLater() {
  try {
    await invoke('set_setting', { key: 'dismiss', value: fwdMonthKey() });
  } catch { /* the offer still goes for this run */ }
  FWD = null;
  try { await reload(); } catch { /* the next read draws it */ }
}

// ---- Settings -> Servers -------------------------------------------------------------------------------------

function netHost(base) {
  const s = String(base == null ? '' : base).replace(/^https?:\/\//, '');
  const cut = s.indexOf('/');
  return cut < 0 ? s : s.slice(0, cut);
}

function netPlace(base) {
  const host = netHost(base);
  if (Object.prototype.hasOwnProperty.call(NET_PLACE, host)) return t(NET_PLACE[host]);
  if (host.toLowerCase().endsWith(R2_DOMAIN)) return t('netR2');
  return host;
}

function renderNet(d) {
  if (d) NET_LAST = d;
  const list = $('netList');
  const st = NET_LAST;
  $('netCheck').disabled = NET_BUSY;
  if (!st || !list) {
    if (NET_BUSY) $('netNote').textContent = t('netChecking');
    return;
  }
  let html = '';
  for (const [key, part] of [['netFiles', st.data], ['netApi', st.api]]) {
    const probes = listOf(part && part.list);
    if (!probes.length) continue;
    html += '<div class="net-g"><div class="net-gh">' + esc(t(key)) + '</div>';
    probes.forEach((p, i) => {
      const timed = !!p && p.ms != null;
      const chip = i === 0 && timed ? '<span class="net-c">' + esc(t('netUsed')) + '</span>' : '<span></span>';
      html += '<div class="net-r ' + (timed ? 'ok' : 'off') + '"><i></i>' +
        '<span class="net-p">' + esc(netPlace(p && p.base)) + '</span>' +
        '<span class="net-h">' + esc(netHost(p && p.base)) + '</span>' +
        '<span class="net-ms">' + esc(timed ? t('netMs', { n: p.ms }) : t('netNone')) + '</span>' + chip + '</div>';
    });
    html += '</div>';
  }
  list.innerHTML = html || '<div class="note">' + esc(t('netWait')) + '</div>';
  const done = !!(st.data && st.data.checked === true && st.api && st.api.checked === true);
  $('netNote').textContent = NET_BUSY ? t('netChecking') : t(done ? 'netNoteDone' : 'netNoteOld');
}

async function netCheck() {
  NET_BUSY = true;
  renderNet();
  $('netNote').textContent = t('netChecking');
  let answer = null;
  try {
    answer = await invoke('net_check', {});
  } catch (e) {
    toast(errText(e), true);
  }
  NET_BUSY = false;
  renderNet(answer);
}

async function saveMirror() {
  SET_PENDING.extra_mirror = (SET_PENDING.extra_mirror || 0) + 1;
  try {
    await invoke('set_setting', { key: 'extra_mirror', value: $('mirror').value.trim() });
  } catch { /* only a failed save refuses it; the status line says so */ }
  try {
    await refresh();
  } finally {
    SET_PENDING.extra_mirror -= 1;
    if (S) renderSettings();
  }
}

// Start-up: the first reachability status, every ranking as it ends, and the Servers panel's controls.
function bindServers() {
  invoke('net_status', {}).then((d) => renderNet(d)).catch(() => {});
  listen('net_rank', (ev) => renderNet(ev && ev.payload));
  $('netCheck').addEventListener('click', () => netCheck());
  $('saveMirror').addEventListener('click', () => saveMirror());
  $('fwdBtn').addEventListener('click', () => fwdTurnOn());
  $('fwdLater').addEventListener('click', () => fwdLater());
}
