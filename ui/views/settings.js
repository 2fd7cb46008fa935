'use strict';
// ============================================================================================================
// Settings view: the tab column, the General panel with its fields, the maintenance actions (check and
// repair, the clean-up dialog, removing the mod) and the about line.
// ============================================================================================================

// How long a first click arms the remove button, and when its label falls back.
const UN_ARM_MS = 6000;
const UN_LABEL_MS = 6100;
// The moment the remove button was armed (performance.now() milliseconds, so that a wall clock that steps
// neither keeps it armed nor disarms it), null while it is not; and how long ago that was.
let unArmed = null;
const unArmedFor = () => (unArmed === null ? Infinity : performance.now() - unArmed);

// Settings sent and not yet read back, by key: a redraw in between must not put the old value back.
const SET_PENDING = {};

function settingPending(key) {
  return (SET_PENDING[key] || 0) > 0;
}

// A field the player is busy with keeps what the player made of it: a focused select or text field, or a
// value whose change is on its way to the native side.
function fieldBusy(el, key) {
  const focused = document.activeElement === el && (el.tagName === 'SELECT' || el.type === 'text');
  return focused || settingPending(key);
}

// Settings -> General fields (and the extra-mirror field of the Servers panel), drawn from S.
function renderSettings() {
  // The path breaks only between its folders; the whole of it is the title, for a folder name too long for a line.
  const dir = winPath(S.game_dir);
  $('gameDir').innerHTML = dir ? pathHtml(dir) : '—';
  $('gameDir').title = plain(dir);
  const langSel = $('lang');
  langSel.options[0].textContent = t('langDefault', { name: LANG_NAMES[sysLang()] });
  if (!fieldBusy(langSel, 'lang')) {
    const known = typeof S.lang === 'string' && Object.prototype.hasOwnProperty.call(LANG_NAMES, S.lang);
    langSel.value = known ? S.lang : '';
    // A stored code of no table (an old value) shows no choice rather than pretending "Default".
    if (S.lang && !known) langSel.selectedIndex = -1;
  }
  const cache = $('cache');
  if (!fieldBusy(cache, 'cache_mb')) {
    cache.value = String(S.cache_mb);
    if (cache.value !== String(S.cache_mb)) cache.selectedIndex = -1;
  }
  const ticks = [['usage', 'usage_stats', S.usage_stats !== false], ['lanShare', 'lan_share', S.lan_share !== false],
    ['muteMention', 'mute_mention', S.mute_mention === true], ['closeQuits', 'close_quits', S.close_quits === true]];
  for (const [id, key, on] of ticks) if (!settingPending(key)) $(id).checked = on;
  const mirror = $('mirror');
  if (!fieldBusy(mirror, 'extra_mirror')) mirror.value = S.extra_mirror || '';
  $('mirrorInfo').textContent = t('mirrors', { n: S.mirror_count ?? 0 });
  renderHotkeys();
}

// Repair and clean-up locks, the remove button's label and the about line.
function renderMaintenance() {
  const why = !S ? t('connecting') : busyWhy() || (S.installed_version ? '' : t('whyNothing'));
  offWhy($('repair'), why);
  offWhy($('junk'), why);
  // Repair (and the clean-up, which ends in one) brings the files to the current channel's version: one older than
  // the installed version takes the game back, and is said so here.
  const back = !!(S && S.target_older && S.installed_version);
  $('repairBack').classList.toggle('hidden', !back);
  $('repairBack').textContent = back ? t('repairBack', { version: S.target_version, from: S.installed_version }) : '';
  // The text pass of render() wrote unBtn; an armed button keeps asking.
  if (unArmedFor() < UN_ARM_MS) $('uninstall').textContent = t('unSure');
  $('about').textContent = 'Vorna Launcher ' + ((S && S.launcher_version) || '') + ' · ' + ((S && S.os) || '');
}

// set_setting with the value in its JSON type, then the status read that draws the change.
async function setSetting(key, value) {
  SET_PENDING[key] = (SET_PENDING[key] || 0) + 1;
  try {
    await invoke('set_setting', { key, value });
  } catch { /* only a failed save refuses it; the status read shows what holds, and says so */ }
  try {
    await reload();
  } catch { /* the next status read draws it */ }
  SET_PENDING[key] -= 1;
  if (S && !settingPending(key)) renderSettings();
}

// ---- Clean-up ---------------------------------------------------------------------------------------------

// The dialog closes only through its two buttons: a stray click or Escape must not cancel or confirm it. While it
// is open the page behind it is out of reach (inert) and Tab and Shift+Tab go round its two buttons; once it
// closes, the focus goes back to the button that opened it.
function junkDialog() {
  if (document.querySelector('.modal.junk-ask')) return;
  const opener = focusMark(document.activeElement) || { id: 'junk', sel: '', n: 0 };
  const m = document.createElement('div');
  m.className = 'modal junk-ask';
  m.setAttribute('role', 'dialog');
  m.setAttribute('aria-modal', 'true');
  m.setAttribute('aria-labelledby', 'jkTitle');
  m.setAttribute('aria-describedby', 'jkText');
  m.innerHTML = '<div class="box"><h3 id="jkTitle">' + esc(t('junkAsk')) + '</h3><p id="jkText">' + esc(t('junkText')) + '</p>' +
    '<div class="modal-btns"><button id="jkDo" class="red" type="button">' + esc(t('junkDo')) + '</button>' +
    '<button id="jkNo" class="gold" type="button">' + esc(t('junkCancel')) + '</button></div></div>';
  const behind = [document.querySelector('.app'), $('pop')];
  const keys = (e) => {
    if (e.key !== 'Tab') return;
    const btns = [$('jkDo'), $('jkNo')];
    e.preventDefault();
    const at = btns.indexOf(document.activeElement);
    btns[at < 0 ? (e.shiftKey ? 1 : 0) : (at + 1) % 2].focus();
  };
  const close = () => {
    document.removeEventListener('keydown', keys, true);
    for (const el of behind) el.inert = false;
    m.remove();
    focusBack(opener, null);
  };
  document.body.appendChild(m);
  for (const el of behind) el.inert = true;
  document.addEventListener('keydown', keys, true);
  // A press on the dimmed overlay keeps the focus on the dialog's button.
  m.addEventListener('mousedown', (e) => { if (!e.target.closest('button')) e.preventDefault(); });
  $('jkNo').addEventListener('click', close);
  $('jkDo').addEventListener('click', () => { close(); junkRun(); });
  $('jkNo').focus();
}

async function junkRun() {
  let r;
  try {
    r = await invoke('clean_junk', {});
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  const moved = listOf(r && r.moved);
  // A launch configuration that still lists a moved library could not be written.
  const unwritten = listOf(r && r.problems);
  // What it meant to move and could not, with why.
  const undone = listOf(r && r.not_done);
  let text = moved.length ? t('junkDone', { n: moved.length, dir: winPath(r.backup) }) : t('junkNone');
  if (undone.length) text += ' — ' + t('notDone', { list: undone.join('; ') });
  if (unwritten.length) text += ' — ' + t('unwritten', { list: unwritten.join('; ') });
  toast(text, unwritten.length > 0 || undone.length > 0);
  await startUpdate(true);
}

// ---- Remove the mod ---------------------------------------------------------------------------------------

async function uninstallClick() {
  const btn = $('uninstall');
  if (unArmedFor() > UN_ARM_MS) {
    unArmed = performance.now();
    btn.textContent = t('unSure');
    setTimeout(() => {
      if (unArmedFor() >= UN_ARM_MS) btn.textContent = t('unBtn');
    }, UN_LABEL_MS);
    return;
  }
  unArmed = null;
  btn.disabled = true;
  try {
    const r = await invoke('uninstall_vorna', {});
    // What stayed is named with its reason; the status line keeps it too.
    const left = listOf(r && r.not_removed).concat(listOf(r && r.not_restored));
    toast(t('unDone', { n: (r && r.files) ?? 0 }) + (left.length ? '. ' + t('unLeft', { list: left.join('; ') }) : ''),
      left.length > 0);
    refresh();
  } catch (e) {
    toast(errText(e), true);
  }
  btn.disabled = false;
  btn.textContent = t('unBtn');
}

// ---- Binding ----------------------------------------------------------------------------------------------

// The Online play panel's first opening runs its check once when none is held; that view declares
// GN, GN_OPENED and gameNetCheck, and until it is there the panel shows its empty state.
function gameNetFirstOpen() {
  if (typeof GN_OPENED === 'undefined' || typeof gameNetCheck !== 'function' || GN_OPENED) return;
  GN_OPENED = true;
  if (typeof GN === 'undefined' || !GN) gameNetCheck();
}

function bindSettings() {
  for (const tab of document.querySelectorAll('.set-tab')) {
    tab.addEventListener('click', () => {
      for (const x of document.querySelectorAll('.set-tab')) x.classList.toggle('on', x === tab);
      for (const id of ['setMain', 'setNet', 'setGame', 'hotkeys']) $(id).classList.toggle('hidden', id !== tab.dataset.set);
      if (tab.dataset.set === 'hotkeys' && !HK) hkLoad();
      if (tab.dataset.set === 'setGame') gameNetFirstOpen();
    });
  }
  $('browse').addEventListener('click', () => pickDir());
  $('openDir').addEventListener('click', () => invoke('open_game_dir', {}).catch((e) => toast(errText(e), true)));
  $('lang').addEventListener('change', (e) => setSetting('lang', String(e.target.value)));
  $('cache').addEventListener('change', (e) => setSetting('cache_mb', Number(e.target.value)));
  for (const [id, key] of [['usage', 'usage_stats'], ['lanShare', 'lan_share'], ['muteMention', 'mute_mention'], ['closeQuits', 'close_quits']])
    $(id).addEventListener('change', (e) => setSetting(key, e.target.checked === true));
  $('repair').addEventListener('click', () => startUpdate(true));
  $('junk').addEventListener('click', () => junkDialog());
  $('uninstall').addEventListener('click', () => uninstallClick());
}
