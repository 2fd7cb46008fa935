'use strict';
// ============================================================================================================
// Feedback and diagnostics: the developers' pane of the chat panel (the player's conversation with the
// developers, with pictures) and the two Send logs buttons with the nickname field of Settings.
// ============================================================================================================

// The feedback pane's state. `open` is set by the chat's room tabs; `last` identifies the drawn conversation
// (its message ids), so that an unchanged one is not drawn again and its scroll position stays.
const FB = { pics: [], last: '', timer: null, open: false, shown: false };
const FB_EVERY_MS = 20000;
const FB_MAX_PICTURE = 8 * 1024 * 1024;
// How close to the bottom a reader counts as following the conversation.
const FB_AT_END_PX = 30;

let diagSaved = '';
let diagTyped = false;

// The signed-in community profile, when the players' chat holds one with a name.
function diagProfile() {
  const me = typeof CH === 'object' && CH ? CH.me : null;
  return me && me.signed_in === true && typeof me.name === 'string' && me.name ? me : null;
}

// The diagnostics row: the nickname kept in local storage, and both Send logs buttons.
function diagBind() {
  try { diagSaved = localStorage.getItem('diagName') || ''; } catch { diagSaved = ''; }
  const field = $('diagName');
  field.value = diagSaved;
  field.addEventListener('input', () => { diagTyped = true; });
  field.addEventListener('change', () => {
    diagSaved = field.value.trim();
    try { localStorage.setItem('diagName', diagSaved); } catch { /* kept for this run only */ }
  });
  for (const id of ['sendLogs', 'sendLogsHome']) {
    const b = $(id);
    b.addEventListener('click', () => sendLogs(b, 'sendLogs'));
  }
  // The heading's button gives up its words (keeping its icon and title) where the room tabs would be cut.
  try {
    new ResizeObserver(fitLogsButton).observe($('newsBox'));
    new MutationObserver(fitLogsButton).observe(document.querySelector('#newsBox .fb-head'), { childList: true, characterData: true, subtree: true });
  } catch { /* no observers: the tabs may be cut in a narrow window */ }
}

// The heading is marked too (the tabs then take less room): a class set here, since the web view does not always
// evaluate a `:has()` rule again when the button's class changes.
function fitLogsButton() {
  const tabs = $('chTabs');
  const b = $('sendLogsHome');
  const head = b.closest('.fb-head');
  b.classList.remove('ico');
  head.classList.remove('narrow');
  const narrow = tabs.scrollWidth > tabs.clientWidth + 1;
  b.classList.toggle('ico', narrow);
  head.classList.toggle('narrow', narrow);
}

function diagNameFromProfile() {
  const me = diagProfile();
  const fbName = $('fbName');
  if (me && !fbName.value.trim()) {
    fbName.value = me.name;
    invoke('fb_set_name', { name: me.name }).catch(() => {});
  }
  if (diagTyped) return;
  $('diagName').value = me ? me.name : diagSaved;
}

async function sendLogs(button, label) {
  // The label key goes through data-t, so that a redraw during the send keeps "Sending…" on the button.
  button.disabled = true;
  button.dataset.t = 'sending';
  button.textContent = t('sending');
  try {
    const a = await invoke('send_logs', { who: $('diagName').value.trim() });
    toast(t('logsSent', { id: a }), false);
  } catch (e) {
    toast(errText(e), true);
  }
  button.disabled = false;
  button.dataset.t = label;
  button.textContent = t(label);
}

function fbInit() {
  invoke('fb_info', {}).then((info) => {
    info = info || {};
    $('fbName').value = typeof info.name === 'string' ? info.name : '';
    $('fbId').textContent = 'id ' + String(info.uid ?? '').slice(0, 8);
    diagNameFromProfile();
  }).catch(() => {});
  $('fbName').addEventListener('change', () => {
    invoke('fb_set_name', { name: $('fbName').value }).catch((e) => toast(errText(e), true));
  });
  const text = $('fbText');
  text.placeholder = t('fbPlaceholder');
  $('fbSend').addEventListener('click', () => fbSend());
  text.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      fbSend();
    }
  });
  const file = $('fbFile');
  $('fbAttach').addEventListener('click', () => file.click());
  file.addEventListener('change', () => {
    for (const f of file.files || []) fbAddFile(f);
    file.value = '';
  });
  document.addEventListener('paste', (e) => {
    const items = [...((e.clipboardData && e.clipboardData.items) || [])]
      .filter((it) => it.kind === 'file' && /^image\//.test(it.type));
    if (!items.length) return;
    e.preventDefault();
    for (const it of items) fbAddFile(it.getAsFile());
  });
  document.addEventListener('visibilitychange', fbWatch);
  fbWatch();
}

// The conversation is read only while the developers' pane is open and the window is seen.
function fbWatch() {
  clearInterval(FB.timer);
  FB.timer = null;
  if (!FB.open || document.hidden) return;
  fbLoad();
  FB.timer = setInterval(fbLoad, FB_EVERY_MS);
}

function fbAddFile(file) {
  if (!file) return;
  if (file.size > FB_MAX_PICTURE) {
    toast(t('fbTooBig'), true);
    return;
  }
  const reader = new FileReader();
  reader.onload = () => {
    if (typeof reader.result !== 'string') return;
    FB.pics.push(reader.result);
    fbPics();
  };
  reader.readAsDataURL(file);
}

// Built as elements: a picture's data URL runs to megabytes, which markup would make the parser read again.
function fbPics() {
  const box = $('fbPics');
  // A picture removed by key hands the focus to the one that takes its place.
  keepFocus(box, () => fbPicsDraw(box));
  box.classList.toggle('hidden', FB.pics.length === 0);
}

function fbPicsDraw(box) {
  box.replaceChildren(...FB.pics.map((src, i) => {
    const pic = document.createElement('div');
    pic.className = 'fb-pic';
    const img = document.createElement('img');
    img.alt = '';
    img.src = src;
    const x = document.createElement('button');
    x.className = 'fb-x';
    x.type = 'button';
    x.textContent = '×';
    x.setAttribute('aria-label', t('fbUnpick'));
    x.addEventListener('click', () => {
      FB.pics.splice(i, 1);
      fbPics();
    });
    pic.append(img, x);
    return pic;
  }));
}

async function fbSend() {
  const text = $('fbText').value.trim();
  if (!text && !FB.pics.length) return;
  const btn = $('fbSend');
  btn.disabled = true;
  try {
    await invoke('fb_set_name', { name: $('fbName').value });
    await invoke('fb_send', { text, images: FB.pics });
    $('fbText').value = '';
    FB.pics = [];
    fbPics();
    toast(t('fbSent'), false);
    fbLoad();
  } catch (e) {
    toast(errText(e), true);
  }
  btn.disabled = false;
}

const FB_TIME = { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' };
function fbTime(ts) {
  const d = new Date(Number(ts) * 1000);
  if (isNaN(d.getTime())) return '';
  try { return d.toLocaleString(lang, FB_TIME); } catch { return ''; }
}

async function fbLoad() {
  let a;
  try {
    a = await invoke('fb_thread', {});
  } catch {
    // Nothing read yet: the pane says that it is not connected, as every view that depends on the service does.
    if (!FB.shown) $('fbMsgs').innerHTML = `<div class="fb-empty" data-t="svcOff">${esc(t('svcOff'))}</div>`;
    return;
  }
  a = a && typeof a === 'object' ? a : {};
  const msgs = listOf(a.messages).filter((m) => m && typeof m === 'object');
  const key = JSON.stringify(msgs.map((m) => m.id ?? null));
  if (key === FB.last) return;
  FB.last = key;
  const box = $('fbMsgs');
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= FB_AT_END_PX;
  const base = String(a.img_base ?? '');
  const uid = encodeURIComponent(String(a.uid ?? ''));
  keepFocus(box, () => fbDraw(box, msgs, base, uid));
  for (const img of box.querySelectorAll('.fb-m img')) img.addEventListener('click', () => open(img.src));
  if (atEnd || !FB.shown) box.scrollTop = box.scrollHeight;
  FB.shown = true;
}

// A picture of the thread opens in the browser: a link, reached by Tab and used by Enter and Space (app.js).
function fbDraw(box, msgs, base, uid) {
  box.innerHTML = msgs.length ? msgs.map((m) => {
    const dev = m.author === 'dev';
    const who = dev ? t('fbDev') : (m.name ? String(m.name) : t('fbMe'));
    const when = fbTime(m.ts);
    const pics = listOf(m.images).map((f) => {
      const url = base + encodeURIComponent(String(f)) + '?uid=' + uid;
      return `<img src="${esc(url)}" alt="" role="link" tabindex="0" aria-label="${esc(t('newsLink'))}">`;
    }).join('');
    return `<div class="fb-m ${dev ? 'dev' : 'me'}"><div class="w">${esc(iso(who))}${when ? ' · ' + esc(when) : ''}</div>` +
      `<div class="tx">${esc(m.text ?? '')}</div>${pics}</div>`;
  }).join('') : `<div class="fb-empty">${esc(t('fbEmpty'))}</div>`;
}
