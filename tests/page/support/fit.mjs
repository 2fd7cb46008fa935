// Whether every text the player can see is shown whole. Each visible text node of the page is measured as it is
// laid out (its line boxes, from a Range) and must lie
//   - inside every ancestor that clips it (overflow other than visible), on each axis that does not scroll: an
//     ellipsis, a line clamp or a fixed box that hides part of a text is caught here;
//   - inside the box of the element that holds it (a button's text running past its border, a label past its
//     cell), and inside the nearest panel, card or bar;
//   - inside the window;
// and no list or panel may scroll sideways. Form controls are measured too: a placeholder, a select's chosen text
// or a control's own text wider than the control.
//
// `skip` is a selector of texts that are cut on purpose (a player's or a lobby's name, a path): texts from outside
// whose length nobody controls, shown in full in their title. With `own`, every text may be cut by the box that holds
// it when that box ends it visibly (an ellipsis or a line clamp): texts from outside are held to their own box so,
// and only a cut by any other box counts.
export function cutTexts(page, { skip = '', root = 'body', own: ownCuts = false } = {}) {
  return page.evaluate(([skipSel, rootSel, ownCuts]) => {
    const out = [];
    const rootEl = document.querySelector(rootSel);
    if (!rootEl) return out;
    const seen = new Set();
    const say = (what, el, text) => {
      const who = el.id ? '#' + el.id : el.tagName.toLowerCase() + (el.classList.length ? '.' + [...el.classList].join('.') : '');
      const line = `${what}: ${who} "${String(text).trim().replace(/\s+/g, ' ').slice(0, 60)}"`;
      if (!seen.has(line)) { seen.add(line); out.push(line); }
    };
    // Off screen for the player: hidden, out of view on purpose (a slider's other cards), or not rendered.
    const unseen = (el) => !!el.closest('.hidden, [aria-hidden="true"], [hidden], [inert]') ||
      (el.checkVisibility && !el.checkVisibility({ checkOpacity: false, checkVisibilityCSS: true }));
    const BOXES = '.panel, header, footer, .pop, .modal > .box, .ver-list, .room, .addon, .setup, .upd-box, .ver-warn, ' +
      '.launcher-banner, .ann, .toast, .on-mc, .ev-card, .fb-m, .ch-m';
    const inside = (r, b, x = true, y = true) =>
      (!x || (r.left >= b.left - 1 && r.right <= b.right + 1)) && (!y || (r.top >= b.top - 1 && r.bottom <= b.bottom + 1));
    const paddingBox = (a) => {
      const b = a.getBoundingClientRect();
      return { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight };
    };
    const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };

    const walker = document.createTreeWalker(rootEl, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const el = node.parentElement;
      if (!el || ['SCRIPT', 'STYLE', 'OPTION', 'TEXTAREA', 'TITLE'].includes(el.tagName) || el.closest('svg')) continue;
      if (unseen(el) || (skipSel && el.closest(skipSel))) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      if (!rects.length) continue;
      // Vertically only the glyphs' body counts: a font's ascent and descent reach past a tight line height
      // without anything being hidden.
      const half = 0.35 * parseFloat(getComputedStyle(el).fontSize);
      let core = rects.map((r) => {
        const mid = (r.top + r.bottom) / 2;
        return { left: r.left, right: r.right, top: mid - half, bottom: mid + half };
      });
      let cut = false;
      let cutOwn = false;
      // Past an ancestor that scrolls on an axis, what lies further out no longer hides the text on that axis:
      // the player scrolls to it.
      let sx = false;
      let sy = false;
      let own = null;
      // Ancestors up to the first one placed on its own (a popover, the version list, a dialog): what lies outside
      // that one's parent is meant to.
      for (let a = el; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (!own && cs.display !== 'inline' && cs.display !== 'contents') own = a;
        if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') {
          if (core.some((r) => !inside(r, paddingBox(a), !sx && !/auto|scroll/.test(cs.overflowX), !sy && !/auto|scroll/.test(cs.overflowY)))) {
            const ends = cs.textOverflow === 'ellipsis' || (cs.webkitLineClamp && cs.webkitLineClamp !== 'none');
            if (ownCuts && a === own && ends) {
              // What the box hides is not drawn: only what it shows must fit the boxes further out.
              cutOwn = true;
              const b = paddingBox(a);
              core = core.map((r) => ({ left: Math.max(r.left, b.left), right: Math.min(r.right, b.right), top: Math.max(r.top, b.top), bottom: Math.min(r.bottom, b.bottom) }))
                .filter((r) => r.right > r.left && r.bottom > r.top);
            } else cut = true;
          }
          sx = sx || /auto|scroll/.test(cs.overflowX);
          sy = sy || /auto|scroll/.test(cs.overflowY);
        }
        if (cs.position === 'fixed' || cs.position === 'absolute') break;
      }
      const scrollsY = sy;
      if (cut) { say('cut', el, node.textContent); continue; }
      if (own && core.some((r) => !inside(r, own.getBoundingClientRect(), true, !/auto|scroll/.test(getComputedStyle(own).overflowY)))) { say('out of its box', own, node.textContent); continue; }
      const box = el.closest(BOXES);
      if (box && core.some((r) => !inside(r, box.getBoundingClientRect(), true, !scrollsY))) { say('out of ' + (box.id || box.className.split(' ')[0] || box.tagName), el, node.textContent); continue; }
      if (core.some((r) => !inside(r, view, !sx, !scrollsY))) say('out of the window', el, node.textContent);
    }

    // Controls whose own text is not a text node: a placeholder, the chosen option, a text field's value.
    const ctx = document.createElement('canvas').getContext('2d');
    for (const el of rootEl.querySelectorAll('input[type=text], input:not([type]), select, textarea')) {
      if (unseen(el) || (skipSel && el.closest(skipSel))) continue;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      const cs = getComputedStyle(el);
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      ctx.font = cs.font;
      if (el.tagName === 'SELECT') {
        const o = el.options[el.selectedIndex];
        const ends = ownCuts && cs.textOverflow === 'ellipsis';
        if (o && !ends && ctx.measureText(o.textContent).width > room + 1) say('cut', el, o.textContent);
      } else if (el.tagName === 'TEXTAREA') {
        if (el.placeholder && !el.value) {
          el.value = el.placeholder;
          if (el.scrollHeight > el.clientHeight + 1) say('cut placeholder', el, el.placeholder);
          el.value = '';
        }
      } else if (el.placeholder && !el.value && ctx.measureText(el.placeholder).width > room + 1) {
        say('cut placeholder', el, el.placeholder);
      }
    }
    // A list or panel that scrolls sideways hides what runs past its edge.
    for (const el of rootEl.querySelectorAll('*')) {
      if (unseen(el) || el.closest('svg')) continue;
      const cs = getComputedStyle(el);
      if (/auto|scroll/.test(cs.overflowX) && el.scrollWidth > el.clientWidth + 1) say('scrolls sideways', el, '');
    }
    return out;
  }, [skip, root, ownCuts]);
}

// Opens the version list, then the first home add-on's popover, and runs `check` on each.
export async function checkPopups(page, check, where) {
  await page.click('#verBtn');
  await check(`${where} version list`);
  await page.keyboard.press('Escape');
  await page.click('#components .addon:first-child .a-info');
  await check(`${where} popover`);
  await page.keyboard.press('Escape');
}
