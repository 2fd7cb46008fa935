// Every Settings tab in every language at the window's default and smallest sizes: a screenshot each (kept as
// artefacts), and no label wider than its box. The network views are drawn full: both server groups, a game
// network check with a Relic problem (every row kind, summary and the forwarding button), and the offer in the
// header.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot } from './support/browser.mjs';
import { status, hotkeyState } from './support/fixtures.mjs';
import { relic, netComps, gnReport } from './support/netcheck.mjs';
import { cutTexts } from './support/fit.mjs';

// Texts from outside cut on purpose (shown whole in their title): the game folder, binding names and keys, hosts.
const CUT_ON_PURPOSE = '.path, .hk-name, .hk-key, .net-h, .n-text';

after(closeServer);

const SIZES = [[1120, 700], [900, 600]];
const TABS = ['setMain', 'setNet', 'setGame', 'hotkeys'];

// Elements of the Settings view whose own text or box runs past its edges: a text wider than the element, or an
// element reaching past the panel (or tab column) that holds it. Texts from outside (game folder, binding
// names, keys) are cut on purpose and left out.
const overflowing = (page) => page.evaluate(() => {
  const out = [];
  const view = document.getElementById('settings');
  for (const el of view.querySelectorAll('*')) {
    if (el.offsetParent === null || el.closest('.path, .hk-name, .hk-key, .net-h')) continue;
    const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!ownText && el.tagName !== 'INPUT' && el.tagName !== 'SELECT') continue;
    const box = el.closest('.panel, .set-tabs') || view;
    const r = el.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const wide = cs.display !== 'inline' && el.scrollWidth > el.clientWidth + 1;
    if (wide || r.right > b.right + 1 || r.left < b.left - 1) out.push(`${el.tagName}.${el.className || el.id}: ${el.textContent.trim().slice(0, 40)}`);
  }
  // A placeholder cut off by its field.
  const ctx = document.createElement('canvas').getContext('2d');
  for (const el of view.querySelectorAll('input[placeholder]')) {
    if (el.offsetParent === null || el.value) continue;
    const cs = getComputedStyle(el);
    ctx.font = cs.font;
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    if (ctx.measureText(el.placeholder).width > room + 1) out.push(`placeholder of #${el.id}: ${el.placeholder}`);
  }
  for (const p of view.querySelectorAll('.panel, .set-tabs')) {
    if (p.offsetParent !== null && p.scrollWidth > p.clientWidth + 1) out.push(`scrolls sideways: ${p.id || p.className}`);
  }
  return out;
});

const probe = (base, ms) => ({ base, err: ms == null ? 'timed out' : '', ms });
const NET_STATUS = {
  data: { checked: true, list: [probe('https://pub-0123456789abcdef.r2.dev/vorna/', 41), probe('https://mirror2.vorna.test/', 87), probe('https://mirror3.vorna.test/', null)] },
  api: { checked: true, list: [probe('https://api.vorna.test', 55), probe('https://api2.vorna.test', null)] },
};
const TROUBLE = relic({ closed: 1, relays_ms: [40, -1, 250], problem: true, stream_ok: false, stream_kb: 5 });

for (const code of ['en', 'ru', 'es', 'fr', 'de']) {
  test(`Settings tabs in ${code} fit at 1120×700 and 900×600`, async () => {
    const P = await openPage({ status: status({ lang: code, extra_mirror: 'https://mirror.example.test/vorna', components: netComps() }),
      answers: { hotkeys_get: { value: hotkeyState({ custom: true, grid: true }) }, net_status: { value: NET_STATUS },
        game_net_check: { value: gnReport({ relic: TROUBLE }) }, relic_probe: { value: TROUBLE } } });
    const { page } = P;
    try {
      await page.click('header .tab[data-view="settings"]');
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        for (const tab of TABS) {
          await page.click(`.set-tab[data-set="${tab}"]`);
          await settle(page);
          assert.deepEqual(await overflowing(page), [], `${code} ${tab} at ${w}×${h}`);
          assert.deepEqual(await cutTexts(page, { skip: CUT_ON_PURPOSE }), [], `${code} ${tab} at ${w}×${h}`);
          await screenshot(page, `settings-${tab}-${code}-${w}x${h}`);
        }
      }
      // The forwarding offer in the header: its text and buttons whole, the tabs in the window.
      const hdr = await page.evaluate(() => {
        const b = document.getElementById('fwdBanner');
        const whole = [...b.querySelectorAll('button')].map((x) => x.scrollWidth <= x.clientWidth + 1);
        const tabs = [...document.querySelectorAll('header .tab')].map((x) => x.getBoundingClientRect().right <= innerWidth + 1);
        return { shown: !b.classList.contains('hidden'), whole, tabs };
      });
      assert.deepEqual(hdr, { shown: true, whole: [true, true], tabs: [true, true, true, true] }, `${code} header`);
      assert.deepEqual(await cutTexts(page, { root: 'header' }), [], `${code} header`);
      await screenshot(page, `header-fwd-offer-${code}-900x600`);
      // The clean-up dialog in the smallest window.
      await page.click('.set-tab[data-set="setMain"]');
      await page.click('#junk');
      const box = await page.evaluate(() => {
        const r = document.querySelector('.modal .box').getBoundingClientRect();
        const btns = [...document.querySelectorAll('.modal button')].map((b) => b.scrollWidth <= b.clientWidth + 1);
        return { inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth, btns };
      });
      assert.deepEqual(box, { inside: true, btns: [true, true] });
      await screenshot(page, `settings-junk-${code}-900x600`);
      assert.deepEqual(P.problems, []);
    } finally { await P.close(); }
  });
}
