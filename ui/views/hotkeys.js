'use strict';
// ============================================================================================================
// Key-binding editor (Settings -> Hotkeys). The native side reads the game's key files (hotkeys_get) and
// rebuilds them from the player's choices (hotkeys_save, hotkeys_reset); every answer is the whole state
// {bindings, custom, grid}. Changes collect here until Save, so a conflict shows before anything is written.
// ============================================================================================================

// The last state the native side answered, or null until a read succeeded.
let HK = null;
let hkLoading = false;
let hkError = '';
// Unsaved choices: binding key ("scope:name") -> key text in the game's notation ("Control+Shift+K").
let hkPending = {};
// The grid switch as the player set it; null while it shows what configuration.lua says.
let hkGridWant = null;
let hkGroup = '';
let hkQuery = '';
// The binding key that waits for its new key, or ''.
let hkCapture = '';
// A modifier pressed alone while capturing: it becomes the key when it is released with nothing else.
let hkModOnly = '';
// The binding key whose waiting row was last pressed a key the game has no name for, or ''.
let hkNoName = '';
// The binding key that a mouse press on its button made wait, until that press's click has come, or ''.
let hkPressed = '';
let hkSaving = false;

// The groups the launcher lets the player change, in the order the editor lists them; the game's fixed
// groups (campaign, letters, system) are not offered, as hotkeys_save ignores them.
const HK_GROUPS = ['common', 'space_marines', 'chaos_marines', 'eldar', 'orks', 'tyranids', 'imperial_guard', 't_tau',
  'ordo_malleus', 'observer', 'grid'];
const HK_FIXED = new Set(['campaign', 'letters', 'system']);

// KeyboardEvent.code (the key's place on the keyboard, whatever it types) -> the game's name for that key;
// letters, digits, F keys and the numpad digits are matched below. A key the game has no name of its own for
// is not here, never under another key's name: the ISO key left of Z (IntlBackslash, '<' on German and French
// keyboards) is not the one beside Enter (Backslash), nor the numpad's Enter the main one.
const HK_CODE = {
  Backspace: 'Backspace', Tab: 'Tab', Enter: 'Enter', Space: 'Space', Quote: 'Apostrophe',
  Comma: 'Comma', Minus: 'Minus', Period: 'Period', Slash: 'Slash', Semicolon: 'Semicolon', Equal: 'Equal',
  BracketLeft: 'LBracket', Backslash: 'Backslash', BracketRight: 'RBracket', Backquote: 'Grave',
  ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', CapsLock: 'CapsLock', NumLock: 'NumLock',
  ScrollLock: 'ScrollLock', Insert: 'Insert', Delete: 'Delete', Home: 'Home', End: 'End', PageUp: 'PageUp',
  PageDown: 'PageDown', PrintScreen: 'PrintScreen', Pause: 'Pause', NumpadMultiply: 'NumpadMultiply',
  NumpadAdd: 'NumpadPlus', NumpadComma: 'NumpadSeparator', NumpadSubtract: 'NumpadMinus', NumpadDecimal: 'NumpadPeriod',
  NumpadDivide: 'NumpadSlash',
};
const HK_MODS = { ControlLeft: 'Control', ControlRight: 'Control', ShiftLeft: 'Shift', ShiftRight: 'Shift', AltLeft: 'Alt', AltRight: 'Alt' };
const HK_MOD_ORDER = ['Control', 'Shift', 'Alt'];

function hkKeyOf(code) {
  const c = String(code || '');
  let m;
  if ((m = /^Key([A-Z])$/.exec(c))) return m[1];
  if ((m = /^Digit([0-9])$/.exec(c))) return m[1];
  if (/^F([1-9]|1[0-2])$/.test(c) || /^Numpad[0-9]$/.test(c)) return c;
  return HK_CODE[c] || '';
}

// The key text of a press: the modifiers held, in the game's order, then the key.
function hkCombo(e, key) {
  const held = { Control: e.ctrlKey, Shift: e.shiftKey, Alt: e.altKey };
  return HK_MOD_ORDER.filter((m) => held[m] && m !== key).concat([key]).join('+');
}

// One spelling per key combination, so that "shift+a" and "Shift+A" meet.
function hkNorm(text) {
  const rank = (p) => { const i = HK_MOD_ORDER.indexOf(p); return i < 0 ? HK_MOD_ORDER.length : i; };
  return String(text).split('+').map((p) => (p.length === 1 ? p.toUpperCase() : p))
    .sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0)).join('+');
}

// The rows the player may change, one per binding key (a key the file lists twice is changed in both places).
function hkRows() {
  const seen = new Set();
  const out = [];
  for (const b of listOf(HK && HK.bindings)) {
    if (!b || typeof b !== 'object' || HK_FIXED.has(b.group)) continue;
    const k = String(b.scope ?? '') + ':' + String(b.name ?? '');
    if (seen.has(k)) continue;
    seen.add(k);
    out.push({ k, name: String(b.name ?? ''), value: String(b.value ?? ''), def: String(b.default ?? ''),
      section: String(b.section ?? ''), group: String(b.group ?? '') });
  }
  return out;
}

const hkNow = (r) => (Object.prototype.hasOwnProperty.call(hkPending, r.k) ? hkPending[r.k] : r.value);
const hkGridShown = () => (hkGridWant !== null ? hkGridWant : !!(HK && HK.grid === true));

// Two groups are active at once when they are the same, or one is the main group (its keys work with every
// race's); the grid keys only meet each other.
function hkOverlap(a, b) {
  if (a === b) return true;
  if (a === 'grid' || b === 'grid') return false;
  return a === 'common' || b === 'common';
}

function hkLabel(r) {
  let m;
  if (r.group === 'grid') {
    if ((m = /^AB_?key_?(\d+)$/i.exec(r.name))) return t('hkAb', { n: m[1] });
    if ((m = /^UC_?([123])_?key_?(\d+)$/i.exec(r.name))) return t('hkUc' + m[1], { n: m[2] });
  }
  const s = r.name.replace(/_/g, ' ').trim();
  return s ? s.charAt(0).toUpperCase() + s.slice(1) : r.name;
}

// Race groups take the race's name from the text table when it has one, else the game's own section title.
function hkGroupName(g, rows) {
  if (g === 'common') return t('hkMain');
  if (g === 'observer') return t('hkGrpObserver');
  if (g === 'grid') return t('hkGrid');
  if (T.en['race_' + g]) return t('race_' + g);
  const first = rows.find((r) => r.group === g);
  return (first && first.section) || g;
}

function hkGroupsOf(rows) {
  const present = new Set(rows.map((r) => r.group));
  return HK_GROUPS.filter((g) => present.has(g)).concat([...present].filter((g) => !HK_GROUPS.includes(g)));
}

// For each row the player changed (saved or not): the other rows that answer to the same keys at the same time.
function hkConflicts(rows) {
  const byKey = new Map();
  for (const r of rows) {
    const v = hkNow(r);
    if (!v) continue;
    const n = hkNorm(v);
    if (!byKey.has(n)) byKey.set(n, []);
    byKey.get(n).push(r);
  }
  const out = new Map();
  for (const r of rows) {
    const v = hkNow(r);
    if (!v || v === r.def) continue;
    const others = byKey.get(hkNorm(v)).filter((o) => o !== r && hkOverlap(o.group, r.group));
    if (others.length) out.set(r.k, others);
  }
  return out;
}

function hkUnsavedCount() {
  return Object.keys(hkPending).length + (hkGridWant !== null ? 1 : 0);
}

// ---- Drawing ----------------------------------------------------------------------------------------------

// The panel's frame; its fixed texts carry data-t/data-tp, which every render() fills in the language in force.
function hkInit() {
  $('hotkeys').innerHTML =
    '<h2><span data-t="hotkeys"></span><button id="hkReset" class="small" type="button" data-t="hkReset"></button></h2>' +
    '<div class="hk-top"><label class="check"><input id="hkGridOn" type="checkbox"><span data-t="hkGrid"></span></label>' +
    '<span class="note" data-t="hkGridNote"></span></div>' +
    '<div class="note hk-how" data-t="hkHow"></div>' +
    '<div id="hkNotes" class="hk-notes"></div>' +
    '<div class="hk-bar"><nav id="hkChips" class="hk-chips"></nav>' +
    '<input id="hkSearch" type="text" spellcheck="false" autocomplete="off" data-tp="hkSearch"></div>' +
    '<div id="hkList" class="hk-list"></div>' +
    '<div class="hk-foot"><span id="hkState" class="note"></span>' +
    '<button id="hkSave" class="small gold" type="button" data-t="save"></button></div>';
  $('hkSave').addEventListener('click', () => hkSave());
  $('hkReset').addEventListener('click', () => hkReset());
  $('hkGridOn').addEventListener('change', (e) => {
    const on = e.target.checked === true;
    hkGridWant = HK && on === (HK.grid === true) ? null : on;
    renderHotkeys();
  });
  $('hkSearch').addEventListener('input', (e) => { hkQuery = String(e.target.value); hkDrawList(); });
  $('hkChips').addEventListener('click', (e) => {
    const chip = e.target.closest('.hk-chip');
    if (!chip) return;
    hkGroup = chip.dataset.g || '';
    renderHotkeys();
  });
  const list = $('hkList');
  list.addEventListener('click', (e) => {
    const b = e.target.closest('.hk-key');
    if (!b) return;
    // The press on this button already made it wait: its click draws that, and does not end the wait again.
    if (hkPressed === b.dataset.k) { hkPressed = ''; hkDrawList(); return; }
    hkCapture = hkCapture === b.dataset.k ? '' : b.dataset.k;
    hkModOnly = '';
    hkNoName = '';
    hkDrawList();
  });
  // Mouse buttons and the wheel on the waiting key bind the mouse; a press anywhere else gives up waiting.
  list.addEventListener('mousedown', (e) => {
    const b = e.target.closest('.hk-key');
    if (!hkCapture || !b || b.dataset.k !== hkCapture) return;
    if (e.button === 1) { e.preventDefault(); hkSet(hkCapture, hkCombo(e, 'MouseMiddle')); }
  });
  list.addEventListener('contextmenu', (e) => {
    const b = e.target.closest('.hk-key');
    if (!hkCapture || !b || b.dataset.k !== hkCapture) return;
    e.preventDefault();
    hkSet(hkCapture, hkCombo(e, 'MouseRight'));
  });
  list.addEventListener('wheel', (e) => {
    const b = e.target.closest('.hk-key');
    if (!hkCapture || !b || b.dataset.k !== hkCapture || !e.deltaY) return;
    e.preventDefault();
    hkSet(hkCapture, hkCombo(e, e.deltaY < 0 ? 'MouseTop' : 'MouseBottom'));
  }, { passive: false });
  // A press on another key button moves the wait to it at once; the list is drawn at the press's click, so that
  // the click and the focus the press gives still reach the button pressed (a drawing now would replace it).
  document.addEventListener('mousedown', (e) => {
    hkPressed = '';
    if (!hkCapture) return;
    const b = e.target.closest && e.target.closest('.hk-key');
    if (b && b.dataset.k === hkCapture) return;
    hkModOnly = '';
    hkNoName = '';
    if (b && e.button === 0 && !isOff(b)) {
      hkCapture = b.dataset.k;
      hkPressed = b.dataset.k;
      return;
    }
    hkCapture = '';
    hkDrawList();
  }, true);
  // A press let go elsewhere brings no click: the wait is drawn all the same.
  document.addEventListener('mouseup', () => {
    if (hkPressed) setTimeout(() => { if (hkPressed) { hkPressed = ''; hkDrawList(); } }, 0);
  }, true);
  // While a key waits, every press belongs to it: the page's other key handlers never see it.
  window.addEventListener('keydown', hkKeyDown, true);
  window.addEventListener('keyup', hkKeyUp, true);
  renderHotkeys();
}

function hkKeyDown(e) {
  if (!hkCapture) return;
  if ($('hotkeys').offsetParent === null) { hkCapture = ''; return; }  // the panel was left meanwhile
  e.preventDefault();
  e.stopPropagation();
  if (e.key === 'Escape' || e.code === 'Escape') {
    hkCapture = '';
    hkModOnly = '';
    hkDrawList();
    return;
  }
  if (HK_MODS[e.code]) { hkModOnly = HK_MODS[e.code]; return; }
  hkModOnly = '';
  const key = hkKeyOf(e.code);
  if (key) { hkSet(hkCapture, hkCombo(e, key)); return; }
  // A key the game has no name for is refused: the row keeps waiting and says why; nothing changes.
  hkNoName = hkCapture;
  hkDrawList();
}

function hkKeyUp(e) {
  if (!hkCapture) return;
  e.preventDefault();
  e.stopPropagation();
  if (hkModOnly && HK_MODS[e.code] === hkModOnly) hkSet(hkCapture, hkCombo(e, hkModOnly));
  hkModOnly = '';
}

// A choice equal to what the files hold is no change.
function hkSet(k, text) {
  const row = hkRows().find((r) => r.k === k);
  hkCapture = '';
  hkModOnly = '';
  hkNoName = '';
  if (!row) { hkDrawList(); return; }
  if (text === row.value) delete hkPending[k];
  else hkPending[k] = text;
  renderHotkeys();
}

// Called by render() with the other Settings fields, and by every change of the editor's own state.
function renderHotkeys() {
  if (!$('hkGridOn')) return;
  keepFocus($('hotkeys'), hkDraw);
}

function hkDraw() {
  const grid = $('hkGridOn');
  grid.checked = hkGridShown();
  // While a save runs every control waits (disabled); without bindings they say why.
  grid.disabled = hkSaving;
  offWhy(grid, HK ? '' : t('whyNoKeys'));
  const notes = [];
  if (HK && HK.custom === true) notes.push('<div class="note">' + esc(t('hkCustom')) + '</div>');
  if (HK && hkGridShown()) notes.push('<div class="note hk-shadow">' + esc(t('hkGridShadow')) + '</div>');
  $('hkNotes').innerHTML = notes.join('');
  const rows = hkRows();
  const groups = hkGroupsOf(rows);
  if (hkGroup && !groups.includes(hkGroup)) hkGroup = '';
  $('hkChips').innerHTML = (HK ? [''].concat(groups) : []).map((g) =>
    '<button class="hk-chip' + (g === hkGroup ? ' on' : '') + '" type="button" data-g="' + esc(g) + '">' +
    esc(g ? hkGroupName(g, rows) : t('hkAll')) + '</button>').join('');
  hkDrawList();
  const n = hkUnsavedCount();
  $('hkState').textContent = n ? t('hkUnsaved', { n }) : '';
  $('hkSave').disabled = hkSaving;
  $('hkReset').disabled = hkSaving;
  offWhy($('hkSave'), !HK ? t('whyNoKeys') : n === 0 ? t('whyNoChanges') : '');
  offWhy($('hkReset'), HK ? '' : t('whyNoKeys'));
}

function hkDrawList() {
  const list = $('hkList');
  if (!list) return;
  keepFocus(list, () => hkDrawRows(list));
}

function hkDrawRows(list) {
  if (!HK) {
    list.innerHTML = hkError ? '<p class="err hk-err">' + esc(hkError) + '</p>' : '';
    return;
  }
  const rows = hkRows();
  const dups = hkConflicts(rows);
  const q = hkQuery.trim().toLowerCase();
  const hit = (r) => !q || [hkLabel(r), r.name, hkNow(r), r.section].some((s) => s.toLowerCase().includes(q));
  let html = '';
  for (const g of hkGroupsOf(rows)) {
    if (hkGroup && g !== hkGroup) continue;
    const mine = rows.filter((r) => r.group === g && hit(r));
    if (!mine.length) continue;
    html += '<section class="hk-group"><h3>' + esc(hkGroupName(g, rows)) + '</h3><div class="hk-rows">';
    // The game's section titles split a group only where it has more than one.
    const split = new Set(mine.map((r) => r.section)).size > 1;
    let section = null;
    for (const r of mine) {
      if (split && r.section && r.section !== section) html += '<div class="hk-sec">' + esc(r.section) + '</div>';
      section = r.section;
      const now = hkNow(r);
      const waiting = hkCapture === r.k;
      const cls = ['hk-row'];
      if (Object.prototype.hasOwnProperty.call(hkPending, r.k)) cls.push('unsaved');
      else if (r.value !== r.def) cls.push('own');
      if (dups.has(r.k)) cls.push('dup');
      // The button is read with its action's name: "Ignite: I", not a lone "I" or "—".
      const said = t('hkKeyFor', { name: hkLabel(r), key: waiting ? t('hkPress') : now || t('hkNoKey') });
      html += '<div class="' + cls.join(' ') + '"><span class="hk-name" title="' + esc(r.name) + '">' + esc(hkLabel(r)) + '</span>' +
        '<button class="hk-key' + (waiting ? ' wait' : '') + '" type="button" data-k="' + esc(r.k) + '"' +
        ' aria-label="' + esc(said) + '"' + (r.def !== now ? ' title="' + esc(r.def) + '"' : '') + '>' +
        (waiting ? esc(t('hkPress')) : now ? '<kbd>' + esc(now) + '</kbd>' : '—') + '</button>';
      if (waiting && hkNoName === r.k) html += '<span class="hk-no" role="status">' + esc(t('hkNoName')) + '</span>';
      if (dups.has(r.k)) {
        const names = dups.get(r.k).map((o) => hkLabel(o) + (o.group !== r.group ? ' (' + hkGroupName(o.group, rows) + ')' : ''));
        html += '<span class="hk-dup">' + esc(t('hkDup', { key: now, name: names.join(', ') })) + '</span>';
      }
      html += '</div>';
    }
    html += '</div></section>';
  }
  list.innerHTML = html || '<p class="note hk-none">' + esc(t('hkNone')) + '</p>';
}

// ---- Reading and writing ----------------------------------------------------------------------------------

function hkTake(state) {
  if (state && typeof state === 'object' && Array.isArray(state.bindings)) HK = state;
}

// Read on the panel's first opening; a failed read is shown in the panel and tried again at the next opening.
async function hkLoad() {
  if (hkLoading) return;
  hkLoading = true;
  hkError = '';
  try {
    const r = await invoke('hotkeys_get', {});
    HK = null;
    hkTake(r);
    hkPending = {};
    hkGridWant = null;
  } catch (e) {
    HK = null;
    hkError = errText(e);
  }
  hkLoading = false;
  renderHotkeys();
}

async function hkSave() {
  if (!HK || hkSaving) return;
  const changes = { ...hkPending };
  const grid = hkGridShown();
  hkSaving = true;
  renderHotkeys();
  try {
    hkTake(await invoke('hotkeys_save', { changes, grid }));
    // What the player changed while the files were written stays unsaved.
    for (const [k, v] of Object.entries(changes)) if (hkPending[k] === v) delete hkPending[k];
    if (hkGridWant !== null && hkGridWant === (HK.grid === true)) hkGridWant = null;
    toast(t('hkSaved'), false);
  } catch (e) {
    toast(errText(e), true);
  }
  hkSaving = false;
  renderHotkeys();
}

// Back to the game's own keys: every choice goes, unsaved ones too; the grid switch is left as it is.
async function hkReset() {
  if (!HK || hkSaving) return;
  hkSaving = true;
  hkCapture = '';
  renderHotkeys();
  try {
    hkTake(await invoke('hotkeys_reset', {}));
    hkPending = {};
    hkGridWant = null;
    toast(t('hkSaved'), false);
  } catch (e) {
    toast(errText(e), true);
  }
  hkSaving = false;
  renderHotkeys();
}
