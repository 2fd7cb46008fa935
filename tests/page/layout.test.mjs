// The style sheet's fixed sizes and the rules that carry behaviour.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { openPage, closeServer, screenshot, ROOT, T0 } from './support/browser.mjs';
import { status, firstStart, catalogue } from './support/fixtures.mjs';

after(closeServer);

const cols = (page) => page.evaluate(() => [...document.querySelectorAll('#home > .col')].map((c) => Math.round(c.getBoundingClientRect().width)));
const heights = (page) => page.evaluate(() => ['header', 'footer'].map((s) => document.querySelector(s).getBoundingClientRect().height));

test('the home grid: 240 / rest / 300 at 1120 px, 210 / rest / 270 at the 900-px minimum, wider at 1600 px', async () => {
  for (const [w, want] of [[1120, [240, 1120 - 32 - 28 - 240 - 300, 300]], [900, [210, 900 - 32 - 20 - 210 - 270, 270]], [1600, [380, 1600 - 32 - 28 - 380 - 460, 460]]]) {
    const P = await openPage({ status: status() }, { viewport: { width: w, height: 700 } });
    try {
      assert.deepEqual(await cols(P.page), want, `window ${w} px`);
      assert.deepEqual(await heights(P.page), [52, 76]);
      if (w === 900) await screenshot(P.page, 'home-900');
    } finally { await P.close(); }
  }
});

test('the footer keeps its height and swaps links for the status block; hidden beats every display rule', async () => {
  const P = await openPage({ status: status() });
  const { page } = P;
  try {
    const state = () => page.evaluate(() => ({
      status: getComputedStyle(document.querySelector('footer .status')).display,
      links: getComputedStyle(document.getElementById('footLinks')).display,
      h: document.querySelector('footer').getBoundingClientRect().height,
    }));
    assert.deepEqual(await state(), { status: 'none', links: 'flex', h: 76 });
    await P.emit('net', 'start');
    await P.emit('progress', { phase: 'download', file: 'a/b.sga', bytes_done: 5, bytes_total: 10, downloaded: 5, reused: 0, from_cache: 0, mirror: 'm' });
    assert.deepEqual(await state(), { status: 'flex', links: 'none', h: 76 });
    const hidden = await page.evaluate(() => {
      const el = document.getElementById('footLinks');
      el.classList.add('hidden');
      el.style.display = 'flex';
      return getComputedStyle(el).display;
    });
    assert.equal(hidden, 'none');
    await page.click('header .tab[data-view="settings"]');
    await screenshot(page, 'settings-en');
    await page.click('header .tab[data-view="addons"]');
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('.view')].filter((v) => !v.classList.contains('hidden')).map((v) => v.id).join()), 'addons');
    await page.click('header .tab[data-view="home"]');
    await page.evaluate(() => document.getElementById('allComps').click());  // its panel shows once add-ons are drawn
    assert.equal(await page.evaluate(() => document.querySelector('header .tab.on').dataset.view), 'addons');
  } finally { await P.close(); }
});

// WebKitGTK did not evaluate a `:has()` rule again once the status line was emptied: the footer follows a class the
// script sets, and no rule of the page leans on `:has()`.
test('a first start in every language: the catalogue links replace the emptied status line, by the footer class', async () => {
  const sheet = await readFile(join(ROOT, 'ui', 'style.css'), 'utf8');
  assert.equal(/:has\(/.test(sheet), false, 'no :has() rule');
  for (const lang of ['en', 'ru', 'es', 'fr', 'de']) {
    const loaded = status({ lang, installed_version: '', installed_channel: '', config: catalogue({ links: [{ url: 'https://discord.gg/x', title: 'Discord' }] }) });
    const P = await openPage({ status: { ...firstStart(), lang }, answers: { refresh: { status: loaded } } });
    const { page } = P;
    try {
      const state = () => page.evaluate(() => ({
        text: document.getElementById('statusText').textContent, quiet: document.querySelector('footer').classList.contains('quiet'),
        links: getComputedStyle(document.getElementById('footLinks')).display, status: getComputedStyle(document.querySelector('footer .status')).display,
      }));
      assert.deepEqual(await state(), { text: '', quiet: true, links: 'flex', status: 'none' }, lang);
      assert.equal(await page.textContent('#footLinks'), 'Discord');
      // Back to the first status: the line speaks again, then empties with the next answer.
      await P.setStatus({ ...firstStart(), lang });
      await page.evaluate(() => reload());
      const connecting = await state();
      assert.ok(connecting.text !== '' && !connecting.quiet && connecting.status === 'flex' && connecting.links === 'none', JSON.stringify(connecting));
      await page.evaluate(() => refresh());
      assert.deepEqual(await state(), { text: '', quiet: true, links: 'flex', status: 'none' }, lang);
    } finally { await P.close(); }
  }
});

test('a banner takes a line of its own under the brand and the tabs, which stay where they were', async () => {
  const P = await openPage({ status: status() }, { viewport: { width: 900, height: 600 } });
  const { page } = P;
  const where = () => page.evaluate(() => ({
    tabs: [...document.querySelectorAll('header .tab')].map((x) => Math.round(x.getBoundingClientRect().left)),
    brand: Math.round(document.querySelector('header .brand').getBoundingClientRect().top),
    header: document.querySelector('header').getBoundingClientRect().height,
  }));
  try {
    const before = await where();
    assert.equal(before.header, 52);
    await page.evaluate(() => { S.in_game_dir = true; render(); });
    const after = await where();
    assert.deepEqual([after.tabs, after.brand], [before.tabs, before.brand]);
    const banner = await page.evaluate(() => {
      const b = document.getElementById('launcherBanner').getBoundingClientRect();
      const h = document.querySelector('header').getBoundingClientRect();
      return { below: b.top >= 51, wide: Math.round(b.width) === 900 - 32, inside: b.bottom <= h.bottom };
    });
    assert.deepEqual(banner, { below: true, wide: true, inside: true });
    assert.ok(after.header > 52);
  } finally { await P.close(); }
});

test('the Online block: its group arrows are chevrons inside the list, which never scrolls sideways', async () => {
  const NOW = Math.floor((T0 + 1000) / 1000);
  const live = { now: NOW, host: 'https://ladder.test', users: { 1: { name: 'Seeker', rating: 1510 }, 2: { name: 'Busy' }, 3: { name: 'Other' }, 4: { name: 'Idle' } },
    searching: [{ steam: '1', mode: '1v1', race: 't_tau', since: NOW - 120 }],
    ingame: [{ id: 'm1', mode: '1v1', map: '4p_city_ruins', state: 'playing', started: NOW - 600, team1: [{ steam: '2', race: 'eldar' }], team2: [{ steam: '3', race: 'orks' }], watchers: ['4'] }],
    launcher: [{ steam: '4', state: 'menu' }] };
  for (const [w, h] of [[1120, 700], [900, 600]]) {
    const P = await openPage({ status: status(), answers: { c_status: { value: { configured: true, signed_in: false } }, 'c_api live': { value: live },
      'c_api msgs': { value: { msgs: [] } } } }, { viewport: { width: w, height: h } });
    try {
      await P.page.clock.runFor(600);
      // One group folded, so both turns of the arrow are drawn.
      await P.page.click('#onGroups .on-g.launcher .on-gh');
      const r = await P.page.evaluate(() => {
        const list = document.getElementById('onGroups');
        const l = list.getBoundingClientRect();
        const inner = { left: l.left + list.clientLeft, right: l.left + list.clientLeft + list.clientWidth };
        return {
          arrows: [...list.querySelectorAll('.on-gh > .chev')].map((c) => {
            const cs = getComputedStyle(c);
            const b = c.getBoundingClientRect();
            // Two sides drawn alike (the right and the bottom), the others none.
            const chevron = cs.borderTopWidth === '0px' && cs.borderLeftWidth === '0px' && cs.borderRightWidth !== '0px' && cs.borderBottomWidth === cs.borderRightWidth;
            return { chevron, inside: b.left >= inner.left && b.right <= inner.right - 1 };
          }),
          wide: list.scrollWidth - list.clientWidth,
        };
      });
      assert.equal(r.arrows.length, 3, `${w}x${h}`);
      for (const a of r.arrows) assert.deepEqual(a, { chevron: true, inside: true }, `${w}x${h}`);
      assert.equal(r.wide, 0, `the Online list scrolls sideways at ${w}x${h}`);
      await screenshot(P.page, `online-arrows-${w}x${h}`);
    } finally { await P.close(); }
  }
});
