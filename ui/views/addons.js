'use strict';
// ============================================================================================================
// Add-on rows: the pinned add-ons of the home view, the Add-ons view with its groups, options and change
// chips, the details popover and the check button. Drawn from S at each render().
// ============================================================================================================

const COMP_CATS = ['network', 'interface', 'gameplay', 'experiment', 'other'];
const COMP_CAT_BY_ID = new Map([
  ['zelgo', 'network'], ['wembrokai', 'network'], ['ulvastin', 'network'], ['kimbraxo', 'network'],
  ['pikendrell', 'interface'], ['trandelmoquist', 'interface'], ['ospelandri', 'interface'], ['gorrashen', 'interface'],
  ['yastrel', 'gameplay'], ['dazmot', 'gameplay'],
]);
// Folded groups of the Add-ons view, remembered in local storage (for the run only when storage fails).
let COMP_SHUT = new Set();

function compShutLoad() {
  try {
    const v = JSON.parse(localStorage.getItem('compShut') || '[]');
    if (Array.isArray(v)) COMP_SHUT = new Set(v.filter((x) => typeof x === 'string'));
  } catch { /* every group open */ }
}

function compShutSave() {
  try { localStorage.setItem('compShut', JSON.stringify([...COMP_SHUT])); } catch { /* for this run only */ }
}

function compCat(c) {
  if (COMP_CATS.includes(c.category)) return c.category;
  const base = String(c.id ?? '').replace(/(_r\d+|_off)$/, '');
  return COMP_CAT_BY_ID.get(base) || 'other';
}

function compVer(c) {
  if (c.installed) {
    let s = t('addonVer', { v: verNum(c.installed) });
    if (c.latest && c.latest !== c.installed) s += ', ' + t('addonNext', { v: verNum(c.latest) });
    return s;
  }
  return c.latest ? t('addonVer', { v: verNum(c.latest) }) : '';
}

const CHIP_KEYS = { new: 'chipNew', ver: 'chipUpdated', opts: 'chipOpts' };

function compChips(c) {
  const k = Object.prototype.hasOwnProperty.call(COMP_CHG, c.id) ? CHIP_KEYS[COMP_CHG[c.id]] : null;
  return k ? `<span class="chip ${esc(COMP_CHG[c.id])}">${esc(t(k))}</span>` : '';
}

const compName = (c) => L(c.name) || String(c.id ?? '');
const compVerLine = (c) => [compVer(c), t('addonLater')].filter(Boolean).join(' · ');
const compConflict = (c) => !!c.enabled && listOf(c.conflicts).length > 0;

// A name ending in "(...)" shows that part small: "Night mode (beta)" -> Night mode + small beta.
function compNameHtml(c) {
  const name = compName(c);
  const m = /^(.*\S)\s*\(([^()]*)\)\s*$/.exec(name);
  return m ? `${esc(m[1])} <small>${esc(m[2])}</small>` : esc(name);
}

// `lock`: why the add-ons cannot change now ('' when they can). A box says it when clicked; a list, which opens on
// its own, is disabled and says it on hover.
function optsHtml(c, lock) {
  const attrs = (o, sel) => `data-comp="${esc(c.id)}" data-opt="${esc(o.id)}"` +
    (sel ? (lock ? ` disabled title="${esc(lock)}"` : '') : whyAttrs(lock));
  const control = (o) => {
    const name = esc(L(o.name) || String(o.id ?? ''));
    const choices = listOf(o.choices).filter((ch) => ch && typeof ch === 'object');
    if (choices.length) {
      const opts = choices.map((ch) => {
        const v = String(ch.value ?? '');
        return `<option value="${esc(v)}"${v === o.value ? ' selected' : ''}>${esc(L(ch.name) || v)}</option>`;
      }).join('');
      return `<label class="opt-sel"><span>${name}</span><select ${attrs(o, true)}>${opts}</select></label>`;
    }
    return `<label class="check opt-tick"><input type="checkbox" ${attrs(o)}${o.on ? ' checked' : ''}><span>${name}</span></label>`;
  };
  // Options next to each other with the same group text form one block.
  const parts = [];
  for (const o of listOf(c.options).filter((x) => x && typeof x === 'object')) {
    const g = L(o.group);
    const last = parts[parts.length - 1];
    if (last && last.g === g) last.opts.push(o); else parts.push({ g, opts: [o] });
  }
  return parts.map((p) => (p.g
    ? `<div class="opt-group"><div class="opt-gh">${esc(p.g)}</div>${p.opts.map(control).join('')}</div>`
    : `<div class="opt-plain">${p.opts.map(control).join('')}</div>`)).join('');
}

function compBlock(c, full, lock, popId) {
  const on = !!c.enabled;
  const name = compName(c);
  const warn = compConflict(c) ? `<span class="a-warn" title="${esc(t('conflictActive'))}">!</span>` : '';
  const info = full ? '' : `<button class="a-info${popId === c.id ? ' on' : ''}" type="button" aria-label="${esc(t('addonInfo', { name }))}"` +
    ` aria-controls="pop" aria-expanded="${popId === c.id}">?</button>`;
  const sw = `<input type="checkbox" role="switch" data-id="${esc(c.id)}" aria-label="${esc(name)}"${on ? ' checked' : ''}${whyAttrs(lock)}>`;
  let html = `<div class="addon${on ? '' : ' off'}"><div class="a-row">` +
    `<span class="a-name" title="${esc(name)}">${compNameHtml(c)}</span>${full ? compChips(c) : ''}${warn}${info}${sw}</div>`;
  if (full) {
    const desc = L(c.description);
    if (desc) html += `<div class="a-desc">${esc(desc)}</div>`;
    html += `<div class="a-ver">${esc(compVerLine(c))}</div>`;
    if (compConflict(c)) html += `<div class="a-conf">${esc(t('conflictActive'))}</div>`;
  }
  if (on && listOf(c.options).length) {
    html += '<div class="a-opts">' + (full ? `<div class="a-opts-h">${esc(t('addonSettings'))}</div>` : '') + optsHtml(c, lock) + '</div>';
  }
  return html + '</div>';
}

function compList(el, comps, full) {
  keepFocus(el, () => compDraw(el, comps, full));
}

function compDraw(el, comps, full) {
  const lock = busyWhy();
  const pop = $('pop');
  const popId = pop.classList.contains('hidden') || pop.classList.contains('nick') ? '' : pop.dataset.id || '';
  let html = S.game_running ? `<div class="a-note">${esc(t('gameRunningAddons'))}</div>` : '';
  // Without the catalogue the add-ons are not known: the view says why its list is empty (still connecting, or no
  // connection), as the footer does.
  if (full && !S.config_loaded) html += `<div class="a-note">${esc(catMissing())}</div>`;
  if (!full) {
    html += comps.map((c) => compBlock(c, false, lock, popId)).join('');
  } else {
    for (const cat of COMP_CATS) {
      const group = comps.filter((c) => compCat(c) === cat);
      if (!group.length) continue;
      const shut = COMP_SHUT.has(cat);
      const count = `${group.filter((c) => c.enabled).length} / ${group.length}`;
      html += `<button class="cat-h" type="button" data-cat="${cat}" aria-expanded="${shut ? 'false' : 'true'}">` +
        `<span class="chev" aria-hidden="true"></span><span class="cat-name">${esc(t('cat_' + cat))}</span><span class="cat-n">${count}</span></button>`;
      if (!shut) html += `<div class="cards">${group.map((c) => compBlock(c, true, lock, popId)).join('')}</div>`;
    }
  }
  el.innerHTML = html;
  // The controls are served by the lists' own handlers (addonsBind), so a drawing binds nothing.
}

function renderComps() {
  const comps = listOf(S.components).filter((c) => c && typeof c === 'object' && compShown(c));
  let pinned = comps.filter((c) => c.home === true);
  if (!pinned.length) pinned = comps.filter((c) => c.id === 'zelgo');
  $('compBox').classList.toggle('hidden', !pinned.length);
  compList($('components'), pinned, false);
  compList($('allCompList'), comps, true);
}

// ---- controls ----------------------------------------------------------------------------------------------

// The add-on whose switch was flipped last, until its components update ends (see onUpdateDone).
let compSwitched = null;

function compNameOf(id) {
  const c = ((S && S.components) || []).find((x) => x.id === id);
  return c ? compName(c) : String(id ?? '');
}

async function compSet(cmd, args) {
  let r;
  try {
    r = await invoke(cmd, args);
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  // Stored, but no ini file to write yet: the add-on is not installed.
  if (r && r.written === false) toast(t('optLater', { name: compNameOf(args.comp) }), false);
  reload().catch(() => {});
}

// A switch saves the choice, draws it from a fresh status, and then brings the game folder in step.
async function compSwitch(id, on) {
  try {
    await invoke('set_component', { id: String(id ?? ''), on: !!on });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  try { await reload(); } catch { /* the held status stays */ }
  if (!S || !S.installed_version) {
    // Nothing is installed to switch: the choice waits for the install.
    if (on) toast(t('addonWithMod', { name: compNameOf(id) }), false);
    return;
  }
  try {
    await invoke('start_update', { repair: false, componentsOnly: true });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  compSwitched = { id: String(id ?? ''), on: !!on };
  S.busy = true;
  render();
}

// After the components update of a switch: what it did, by the add-on's name; when it failed, the
// switch goes back to what is on disk (the error names the file that stayed).
async function compSwitchDone(p) {
  const sw = compSwitched;
  compSwitched = null;
  const sm = (p && p.summary) || {};
  const names = listOf(sm.addons_on).map((id) => t('addonTurnedOn', { name: compNameOf(id) }))
    .concat(listOf(sm.addons_off).map((id) => t('addonTurnedOff', { name: compNameOf(id) })));
  if (p && p.ok === true) return names.length ? names.join(' · ') : null;
  if (!sw || (p && p.cancelled === true)) return null;
  const c = ((S && S.components) || []).find((x) => x.id === sw.id);
  const onDisk = !!(c && c.installed);
  if (c && onDisk !== sw.on) {
    try {
      await invoke('set_component', { id: sw.id, on: onDisk });
      await reload();
    } catch { /* the choice stays as it was */ }
  }
  return null;
}

// ---- popover -----------------------------------------------------------------------------------------------

// The control that opened the popover (the add-on's "?", a player's name), found again by its mark when a
// drawing replaced it: it is told open (aria-expanded) while the popover is its, and gets the focus back when the
// popover closes with the focus inside.
let popBy = null;

// Shows #pop, filled already, for `opener`, named `label` for a screen reader. `byKey`: opened by Enter or Space,
// when the focus goes in: to its first button, else to the popover itself.
function popShow(opener, label, byKey) {
  const pop = $('pop');
  popExpanded(false);
  popBy = focusMark(opener);
  if (opener.matches('[aria-controls="pop"]')) opener.setAttribute('aria-expanded', 'true');
  pop.setAttribute('aria-label', plain(label));
  pop.classList.remove('hidden');
  if (!byKey) return;
  const first = pop.querySelector('button');
  if (first) first.focus({ preventScroll: true });
  else {
    pop.tabIndex = -1;
    pop.focus({ preventScroll: true });
  }
}

function popExpanded(on) {
  for (const q of document.querySelectorAll('[aria-controls="pop"][aria-expanded="true"]')) q.setAttribute('aria-expanded', String(on));
}

function popAddon(btn, c, byKey) {
  const pop = $('pop');
  const shown = !pop.classList.contains('hidden') && !pop.classList.contains('nick');
  if (!c || (shown && pop.dataset.id === c.id)) {
    popClose();
    return;
  }
  const desc = L(c.description);
  pop.innerHTML = `<b class="pop-name">${esc(compName(c))}</b>` +
    (desc ? `<div class="pop-desc">${esc(desc)}</div>` : '') +
    `<div class="pop-ver">${esc(compVerLine(c))}</div>` +
    (compConflict(c) ? `<div class="pop-warn">${esc(t('conflictActive'))}</div>` : '');
  pop.dataset.id = c.id;
  pop.classList.remove('nick');
  popShow(btn, compName(c), byKey);
  for (const q of document.querySelectorAll('.a-info')) q.classList.toggle('on', q === btn);
  // To the left of the add-on panel, so that no switch is covered; kept inside the window.
  const panel = btn.closest('.panel') || btn;
  const left = Math.max(8, panel.getBoundingClientRect().left - pop.offsetWidth - 8);
  const top = Math.max(8, Math.min(btn.getBoundingClientRect().top - 12, window.innerHeight - pop.offsetHeight - 8));
  pop.style.left = left + 'px';
  pop.style.top = top + 'px';
}

// One popover serves the add-on rows and the player menu of the Online block and the chat. Closed with the focus
// inside (Escape, a choice in the menu), it gives the focus back to the control that opened it.
function popClose() {
  const pop = $('pop');
  const by = popBy;
  popBy = null;
  if (by && pop.contains(document.activeElement)) focusBack(by, pop);
  pop.classList.add('hidden');
  pop.classList.remove('nick');
  pop.dataset.id = '';
  delete pop.dataset.key;
  pop.removeAttribute('aria-label');
  pop.removeAttribute('tabindex');
  pop.innerHTML = '';
  popExpanded(false);
  for (const q of document.querySelectorAll('.a-info')) q.classList.remove('on');
}

// Tab and Shift+Tab leave the popover as if it stood right after its opener (it is not modal, and it stays open):
// past its last button the focus goes on from the opener, before its first it goes to the opener itself.
function popTab(e) {
  const pop = $('pop');
  if (e.key !== 'Tab' || !popBy) return;
  const items = [...pop.querySelectorAll('button')];
  const at = items.indexOf(document.activeElement);
  if (at >= 0 && (e.shiftKey ? at > 0 : at < items.length - 1)) return;
  const opener = focusFind(popBy);
  if (!opener || !opener.isConnected) return;
  opener.focus({ preventScroll: true });
  if (e.shiftKey) e.preventDefault();
}

// ---- the check button --------------------------------------------------------------------------------------

async function addonCheck() {
  const btn = $('addonCheck');
  const note = $('addonCheckNote');
  btn.disabled = true;
  note.textContent = t('addonChecking');
  const changes = await refresh().catch(() => null);
  btn.disabled = false;
  if (changes == null) {
    note.textContent = '';
  } else if (!changes.length) {
    let time = '';
    try { time = dateFormat(lang, HOUR_MINUTE).format(new Date()); } catch { /* no locale */ }
    note.textContent = t('addonSame', { time });
  }
}

// ---- bindings at start -------------------------------------------------------------------------------------

// One set of handlers per list, for every row it will ever hold: the controls carry their ids.
function addonListBind(el) {
  el.addEventListener('change', (e) => {
    const c = e.target;
    if (c.matches('input[role=switch]')) compSwitch(c.dataset.id, c.checked);
    else if (c.matches('input[type=checkbox][data-opt]')) compSet('set_comp_option', { comp: c.dataset.comp, opt: c.dataset.opt, on: c.checked });
    else if (c.matches('select[data-opt]')) compSet('set_comp_value', { comp: c.dataset.comp, opt: c.dataset.opt, value: c.value });
  });
  el.addEventListener('click', (e) => {
    const q = e.target.closest('.a-info');
    if (q) {
      // The click must not reach the document, which would close the popover again at once.
      e.stopPropagation();
      const id = q.closest('.addon').querySelector('input[role=switch]').dataset.id;
      popAddon(q, listOf(S && S.components).find((c) => c && String(c.id) === id), e.detail === 0);
      return;
    }
    const h = e.target.closest('.cat-h');
    if (h) {
      const cat = h.dataset.cat;
      if (COMP_SHUT.has(cat)) COMP_SHUT.delete(cat); else COMP_SHUT.add(cat);
      compShutSave();
      render();
    }
  });
}

function addonsBind() {
  addonListBind($('components'));
  addonListBind($('allCompList'));
  $('addonCheck').addEventListener('click', () => addonCheck());
}

function popBind() {
  const pop = $('pop');
  document.addEventListener('click', (e) => {
    if (!pop.classList.contains('hidden') && !pop.contains(e.target)) popClose();
  });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') popClose(); });
  pop.addEventListener('keydown', popTab);
  window.addEventListener('resize', () => popClose());
}
