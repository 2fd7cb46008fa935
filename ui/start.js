'use strict';
// ============================================================================================================
// Start-up.
// ============================================================================================================

// The news list's folds are measured again whenever it changes size or the fonts arrive.
try {
  new ResizeObserver(() => newsFolds()).observe($('news'));
  document.fonts.ready.then(() => newsFolds()).catch(() => {});
} catch { /* no observer: folds are measured at drawing only */ }

eventsLoad(START_READS.events);
setInterval(() => eventsLoad(), 15 * 60 * 1000);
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

// Whatever writes the status line (the status, progress, the mirror checks, the launcher's own download), the footer
// follows it.
footQuiet();
new MutationObserver(footQuiet).observe($('statusText'), { childList: true, characterData: true, subtree: true });

// A box the player ticks shows its mark growing (style.css); one shown ticked does not.
document.addEventListener('change', (e) => {
  const box = e.target;
  if (box instanceof HTMLInputElement && box.type === 'checkbox') box.classList.toggle('ticked', box.checked);
});

// Header tabs: one view at a time.
for (const tab of document.querySelectorAll('header .tab')) {
  tab.addEventListener('click', () => {
    for (const x of document.querySelectorAll('header .tab')) x.classList.toggle('on', x === tab);
    for (const v of document.querySelectorAll('.view')) v.classList.toggle('hidden', v.id !== tab.dataset.view);
  });
}
// The Lobbies view starts and stops its refresh on every tab click, after the switch above.
roomsBind();
$('allComps').addEventListener('click', () => document.querySelector('header .tab[data-view="addons"]').click());

$('cancel').addEventListener('click', () => { invoke('cancel_update', {}).catch(() => {}); });
window.addEventListener('resize', () => { fitPlay(); toastPlace(); });
$('play').addEventListener('click', () => {
  if (!S) return;
  if (S.installed_version) doPlay();
  else switchTo(S.main_channel || S.channel);
});

// Settings: the tab column, the General panel, maintenance; the launcher banner; the key-binding editor.
bindSettings();
bindBanner();
hkInit();
// The diagnostics row: nickname field and both Send logs buttons.
diagBind();
// The Add-ons view's lists and check button.
addonsBind();

// The version list, the add-on popover and their closing by click, Escape and resize.
homeBind();
popBind();
// The Online block, then the players' chat and player card (they read the status once it is held).
bindOnline();
chInit();
// Settings -> Servers (the first reachability status, every ranking) and Online play; the forwarding offer.
bindServers();
bindGameNet();

// The first status read: the call made at the top of the page, then a new one for each retry. The answer is drawn
// and the catalogue read asked for in one go, so that no other answer's work comes between the two. A refusal here
// must not leave a blank window: say so, and read again.
let startRetry = 2000;
async function firstRead(asked) {
  let refreshing = null;
  if (!S) {
    try {
      await reload(asked, () => { refreshing = refresh(); });
    } catch (e) {
      lang = sysLang();
      const text = $('statusText');
      text.textContent = t('statusFail', { e: errText(e) });
      text.classList.add('err');
      setTimeout(() => firstRead(), startRetry);
      startRetry = Math.min(startRetry * 2, 30000);
      return;
    }
  }
  await (refreshing || refresh());
}
firstRead(START_READS.status);
launcherCheck();
setTimeout(() => relicProbe(), 8000);
setInterval(() => {
  if (S && !S.busy) refresh();
  launcherCheck();
}, 15 * 60 * 1000);

// The online views.
fbInit();
