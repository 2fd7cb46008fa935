'use strict';
// ============================================================================================================
// The header's launcher banner: the warning against running from the game folder, and the offer of a newer
// launcher, either as a link to the catalogue's download page or, when this copy's updater found an installer
// (LU, kept in the page core's state), with a button that installs it while the banner and footer show the
// download.
// ============================================================================================================

// The fast retry while the catalogue names a newer launcher than the updater found: the mirrors copy a
// release a little after the catalogue names it, so ask every minute, at most an hour long.
const LU_RETRY_MS = 60 * 1000;
const LU_RETRY_MAX = 60;
let luRetry = null;
let luTries = 0;

// True when version a is newer than b: dot-separated parts, each read as the number it begins with (none
// counts 0), compared from the left; missing parts count 0, so 1.4 and 1.4.0 are equal.
function versionNewer(a, b) {
  const pa = String(a ?? '').split('.');
  const pb = String(b ?? '').split('.');
  const num = (s) => { const m = /^\d+/.exec(s ?? ''); return m ? BigInt(m[0]) : 0n; };
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = num(pa[i]);
    const y = num(pb[i]);
    if (x !== y) return x > y;
  }
  return false;
}

function catalogueLauncher() {
  const lu = S && S.launcher_update;
  return lu && typeof lu === 'object' ? lu : null;
}

function renderLauncherBanner() {
  const box = $('launcherBanner');
  const text = $('launcherText');
  const btn = $('launcherBtn');
  const setText = (s) => {
    text.textContent = plain(s);
    box.title = s;
  };
  box.classList.toggle('warn', !!(S && S.in_game_dir === true));
  if (S && S.in_game_dir === true) {
    box.classList.remove('hidden');
    bannerLink(box, false);
    btn.classList.add('hidden');
    setText(t('inGameDir'));
    return;
  }
  const lu = catalogueLauncher();
  const v = LU ? LU.version : lu && lu.version;
  if (!v) {
    box.classList.add('hidden');
    bannerLink(box, false);
    return;
  }
  if (lu && (!LU || versionNewer(lu.version, LU.version))) launcherRetrySoon();
  box.classList.remove('hidden');
  bannerLink(box, !LU);
  btn.classList.toggle('hidden', !LU || LU.installing === true);
  if (LU) {
    setText(LU.installing ? t('launcherUpdating', { p: LU.pct || '' }) : t('launcherNew', { v }));
    btn.textContent = t('launcherUpdateBtn');
    offWhy(btn, busyWhy());
  } else {
    setText(L(lu.text) || t('launcherUpdate', { v }));
  }
}

// While the banner leads to the download page it is a link: a Tab stop named by its text, used by Enter and
// Space as by a click (app.js). Otherwise it is plain text, out of the Tab order.
function bannerLink(box, on) {
  box.classList.toggle('link', on);
  if (on) {
    box.setAttribute('role', 'link');
    box.tabIndex = 0;
  } else {
    box.removeAttribute('role');
    box.removeAttribute('tabindex');
  }
}

function launcherRetrySoon() {
  if (luRetry !== null || luTries >= LU_RETRY_MAX) return;
  luRetry = setTimeout(() => {
    luRetry = null;
    luTries += 1;
    launcherCheck();
  }, luTries === 0 ? 0 : LU_RETRY_MS);
}

async function launcherCheck() {
  try {
    const r = await invoke('launcher_check', {});
    if (r && typeof r === 'object' && !(LU && LU.installing)) LU = { ...r, installing: false, pct: '' };
  } catch { /* offline or a copy that cannot update itself: a later check tries again */ }
  if (S) renderLauncherBanner();
}

async function launcherInstall() {
  if (!LU || LU.installing) return;
  LU.installing = true;
  LU.pct = '';
  // The whole page: until the launcher restarts, the jobs that write the game's files wait.
  if (S) render(); else renderLauncherBanner();
  try {
    await invoke('launcher_install', {});
  } catch (e) {
    LU.installing = false;
    // The footer drew the download while it ran; the status line comes back with the redraw.
    if (S) render(); else renderLauncherBanner();
    toast(t('launcherFail', { e: errText(e) }), true);
  }
}

function onLauncherProgress(p) {
  if (!LU) return;
  p = p || {};
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  const pct = total > 0 ? Math.min(100, Math.round((100 * done) / total)) : 0;
  LU.pct = total > 0 ? pct + '%' : mb(done);
  renderLauncherBanner();
  $('bar').classList.remove('hidden');
  $('barFill').style.width = pct + '%';
  const text = $('statusText');
  text.classList.remove('err');
  text.removeAttribute('title');
  text.innerHTML = esc(t('launcherUpdating', { p: '' }).trim()) + ' <b>' + esc(LU.pct) + '</b>';
  $('statusMeta').textContent = total > 0 ? mb(done) + ' / ' + mb(total) : mb(done);
}

function bindBanner() {
  $('launcherBanner').addEventListener('click', () => {
    const lu = catalogueLauncher();
    if ($('launcherBanner').classList.contains('link') && lu) open(lu.url);
  });
  $('launcherBtn').addEventListener('click', (e) => {
    e.stopPropagation();
    launcherInstall();
  });
}
