// The page helpers and the text lookups, run inside the real page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer } from './support/browser.mjs';
import { status } from './support/fixtures.mjs';

let P;
before(async () => { P = await openPage({ status: status() }); });
after(async () => { await P.close(); await closeServer(); });

const run = (fn, arg) => P.page.evaluate(fn, arg);

test('esc replaces the five markup characters and prints null as nothing', async () => {
  assert.equal(await run(() => esc('<a href="x">\'&\'</a>')), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(await run(() => esc(null) + esc(undefined) + esc(0)), '0');
});

test('t falls back to English, then to the key, and fills placeholders', async () => {
  const r = await run(() => {
    const out = [];
    lang = 'de';
    out.push(t('netTry', { k: 1, n: 3, host: 'm1' }));  // the German table lacks it
    out.push(t('noSuchKey'));
    lang = 'en';
    out.push(t('ready'));
    out.push(t('switchTo', { name: '{name}' }));
    out.push(t('ready', { v: null }));
    return out;
  });
  assert.deepEqual(r, ['Mirror 1/3: m1…', 'noSuchKey', 'Vorna  is ready', 'Switch to {name} — download the changes', 'Vorna  is ready']);
});

test('L picks the language in force, else English, else the first entry', async () => {
  const r = await run(() => {
    lang = 'en';
    const a = [L({ ru: 'р', de: 'd' }), L({}), L(null), L('plain'), L({ en: '', fr: 'f' })];
    lang = 'ru';
    a.push(L({ en: 'e', ru: 'р' }));
    lang = 'en';
    return a;
  });
  assert.deepEqual(r, ['р', '', '', 'plain', 'f', 'р']);
});

test('mb, mbps and winPath format as the footer shows them', async () => {
  const r = await run(() => [mb(1.25e9), mb(3.4e6), mb(5.12e8), mb(0), mbps(2.5e6), mbps(300), mbps(42000),
    winPath('\\\\?\\C:\\Games'), winPath(null)]);
  assert.deepEqual(r, ['1.25 GB', '3.40 MB', '512.0 MB', '0.00 MB', '2.5 MB/s', '1 KB/s', '42 KB/s', 'C:\\Games', '']);
});

test('day gives a long local date and leaves a non-date unchanged', async () => {
  const r = await run(() => { lang = 'en'; return [day('2025-03-07'), day('2024-03-07T10:00:00Z'), day('soon')]; });
  assert.deepEqual(r, ['March 7', 'March 7, 2024', 'soon']);
});

test('avatar percent-encodes the URL it puts into CSS, and is left out of the accessibility tree', async () => {
  const r = await run(() => avatar("https://x.test/a b')(\"<>&\\.png", 'big'));
  assert.equal(r, '<i class="av big" aria-hidden="true" style="--av:url(\'https://x.test/a%20b%27%29%28%22%3C%3E%26%5C.png\')"></i>');
  assert.equal(await run(() => avatar('')), '<i class="av" aria-hidden="true"></i>');
});

test('compSnap and compDiff report new, changed, re-optioned and removed add-ons', async () => {
  const r = await run(() => {
    lang = 'en';
    const a = compSnap({ components: [
      { id: 'x', version: 'x-1.0.0', name: 'X', settings: [{ id: 'o', choices: [{ value: '1' }] }] },
      { id: 'y', version: '1', name: { en: 'Y' }, options: [{ id: 'p', choices: [] }] },
      { id: 'z', version: '1', name: '' },
    ] });
    const b = compSnap({ components: [
      { id: 'x', version: 'x-1.1.0', name: 'X' },
      { id: 'y', version: '1', name: { en: 'Y renamed' }, options: [{ id: 'p', choices: [{ value: 'q' }] }] },
      { id: 'n', version: '2', name: 'N' },
    ] });
    return [compDiff(a, b), compDiff(b, b), verNum('pikendrell-0.10.1'), verNum('1.2-3')];
  });
  assert.deepEqual(r[0], [
    { id: 'x', k: 'ver', text: 'X: 1.0.0 → 1.1.0' },
    { id: 'y', k: 'opts', text: 'Y renamed: its settings changed' },
    { id: 'n', k: 'new', text: 'new: N' },
    { id: 'z', k: 'gone', text: 'removed: z' },
  ]);
  assert.deepEqual(r[1], []);
  assert.equal(r[2], '0.10.1');
  assert.equal(r[3], '1.2-3');
});

test('compsNeedSync sees every kind of add-on out of step', async () => {
  const r = await run(() => {
    const held = S;
    const c = (o) => ({ id: 'a', enabled: true, installed: '1', latest: '1', conflicts: [], ...o });
    const cases = [
      [{ old_copies: [], components: [c({})] }, false],
      [{ old_copies: ['x.dll'], components: [] }, true],
      [{ old_copies: [], components: [c({ conflicts: ['p'] })] }, true],
      [{ old_copies: [], components: [c({ installed: '' })] }, true],
      [{ old_copies: [], components: [c({ installed: null })] }, true],
      [{ old_copies: [], components: [c({ enabled: false })] }, true],
      [{ old_copies: [], components: [c({ enabled: false, installed: '' })] }, false],
      [{ old_copies: [], components: [c({ latest: '2' })] }, true],
    ];
    const out = cases.map(([s, want]) => { S = s; return compsNeedSync() === want; });
    S = held;
    return out;
  });
  assert.deepEqual(r, r.map(() => true));
});

test('the policy refuses an inline script and the page loaded without a violation', async () => {
  const ran = await run(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.body.appendChild(s);
    return window.__inline === 1;
  });
  assert.equal(ran, false);
  assert.deepEqual(P.problems.filter((p) => !/__inline|inline script/i.test(p)), []);
});

test('the skeleton has every id the page core works on, and no inline handlers', async () => {
  const ids = ['hdrVer', 'launcherBanner', 'launcherText', 'launcherBtn', 'evBox', 'news', 'announcements', 'setup',
    'compBox', 'allComps', 'components', 'updBox', 'updText', 'updateBtn', 'verWarn', 'addonCheckNote', 'addonCheck',
    'allCompList', 'gameDir', 'browse', 'openDir', 'lang', 'cache', 'usage', 'muteMention', 'closeQuits', 'lanShare',
    'repair', 'junk', 'uninstall', 'about', 'mirror', 'mirrorInfo', 'statusText', 'bar', 'barFill', 'statusMeta',
    'footLinks', 'cancel', 'verList', 'verBtn', 'play', 'pop', 'toast', 'setMain', 'setNet', 'setGame', 'hotkeys',
    'fwdBanner', 'fwdText', 'fwdBtn', 'fwdLater', 'newsBox', 'chTabs', 'sendLogsHome', 'chatPane', 'devPane',
    'meBox', 'onBox', 'rooms', 'addons', 'settings', 'home', 'diagName', 'sendLogs'];
  const missing = await run((list) => list.filter((id) => !document.getElementById(id)), ids);
  assert.deepEqual(missing, []);
  const handlers = await run(() => [...document.querySelectorAll('*')].flatMap((el) =>
    [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => el.tagName + ' ' + a.name)));
  assert.deepEqual(handlers, []);
  // Keys the markup names exist in all five tables (or fall back to English where allowed).
  const noKey = await run(() => [...document.querySelectorAll('[data-t],[data-tp],[data-ta]')]
    .map((el) => el.dataset.t || el.dataset.tp || el.dataset.ta).filter((k) => !T.en[k] || !T.ru[k]));
  assert.deepEqual(noKey, []);
});

test('every table keeps the placeholders of the English text', async () => {
  const bad = await run(() => {
    const ph = (s) => (s.match(/\{\w+\}/g) || []).sort().join();
    const out = [];
    for (const code of Object.keys(LANG_NAMES)) {
      for (const [k, v] of Object.entries(T[code])) {
        if (!T.en[k]) out.push(code + ':' + k + ' has no English');
        else if (ph(v) !== ph(T.en[k])) out.push(code + ':' + k);
        if (!v) out.push(code + ':' + k + ' empty');
      }
    }
    const en = Object.keys(T.en).sort().join();
    if (Object.keys(T.ru).sort().join() !== en) out.push('ru is not complete');
    const lack = ['doneLine', 'metaDone', 'netFail', 'netTry', 'roomsJoin', 'roomsJoinRunning', 'roomsJoinStart'];
    for (const code of ['es', 'fr', 'de']) {
      const want = Object.keys(T.en).filter((k) => !lack.includes(k)).sort().join();
      if (Object.keys(T[code]).sort().join() !== want) out.push(code + ' keys differ');
    }
    return out;
  });
  assert.deepEqual(bad, []);
});
