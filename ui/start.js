'use strict';
// ============================================================================================================
// Start-up.
// ============================================================================================================

// The news list's folds are measured again whenever it changes size or the fonts arrive.
try {
  new ResizeObserver(() => newsFolds()).observe($('news'));
  document.fonts.ready.then(() => newsFolds()).catch(() => {});
} catch { /* no observer: folds are measured at drawing only */ }

eventsLoad();
setInterval(eventsLoad, 15 * 60 * 1000);
setInterval(() => { if (S) renderEvents(); }, 60 * 1000);

compShutLoad();

listen('net', (ev) => onNet(ev && ev.payload));
listen('launcher_progress', (ev) => onLauncherProgress(ev && ev.payload));
listen('news', () => { if (S) reload().catch(() => {}); });
listen('game_running', (ev) => onGameRunning(ev && ev.payload));
listen('progress', (ev) => {
  netActive = false;
  if (!S) return;
  S.busy = true;
  renderProgress(ev && ev.payload);
});
listen('update_done', (ev) => onUpdateDone(ev && ev.payload));

// Header tabs: one view at a time.
for (const tab of document.querySelectorAll('header .tab')) {
  tab.addEventListener('click', () => {
    for (const x of document.querySelectorAll('header .tab')) x.classList.toggle('on', x === tab);
    for (const v of document.querySelectorAll('.view')) v.classList.toggle('hidden', v.id !== tab.dataset.view);
  });
}
$('allComps').addEventListener('click', () => document.querySelector('header .tab[data-view="addons"]').click());

// Settings tabs: one panel at a time.
for (const tab of document.querySelectorAll('.set-tab')) {
  tab.addEventListener('click', () => {
    for (const x of document.querySelectorAll('.set-tab')) x.classList.toggle('on', x === tab);
    for (const id of ['setMain', 'setNet', 'setGame', 'hotkeys']) $(id).classList.toggle('hidden', id !== tab.dataset.set);
  });
}

$('cancel').addEventListener('click', () => { invoke('cancel_update', {}).catch(() => {}); });
window.addEventListener('resize', () => fitPlay());
$('play').addEventListener('click', () => {
  if (!S) return;
  if (S.installed_version) doPlay();
  else switchTo(S.main_channel || S.channel);
});

// Settings -> General.
function setSetting(key, value) {
  invoke('set_setting', { key, value }).catch(() => {}).then(() => reload()).catch(() => {});
}
$('browse').addEventListener('click', () => pickDir());
$('openDir').addEventListener('click', () => invoke('open_game_dir', {}).catch((e) => toast(errText(e), true)));
$('lang').addEventListener('change', (e) => setSetting('lang', e.target.value));
$('cache').addEventListener('change', (e) => setSetting('cache_mb', Number(e.target.value)));
$('usage').addEventListener('change', (e) => setSetting('usage_stats', e.target.checked));
$('lanShare').addEventListener('change', (e) => setSetting('lan_share', e.target.checked));
$('muteMention').addEventListener('change', (e) => setSetting('mute_mention', e.target.checked));
$('closeQuits').addEventListener('change', (e) => setSetting('close_quits', e.target.checked));
$('repair').addEventListener('click', () => startUpdate(true));
addonsBind();

// The version list, the add-on popover and their closing by click, Escape and resize.
homeBind();
popBind();

// The first status read. A refusal here must not leave a blank window: say so, and read again.
let startRetry = 2000;
async function firstRead() {
  if (!S) {
    try {
      await reload();
    } catch (e) {
      lang = sysLang();
      const text = $('statusText');
      text.textContent = t('statusFail', { e: errText(e) });
      text.classList.add('err');
      setTimeout(firstRead, startRetry);
      startRetry = Math.min(startRetry * 2, 30000);
      return;
    }
  }
  await refresh();
}
firstRead();
launcherCheck();
setTimeout(() => relicProbe(), 8000);
setInterval(() => {
  if (S && !S.busy) refresh();
  launcherCheck();
}, 15 * 60 * 1000);
