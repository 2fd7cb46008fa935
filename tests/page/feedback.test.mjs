// The developers' pane (identity, the conversation drawn only when its message ids change, its scrolling,
// pictures with the 8 MiB limit, sending) and the Send logs buttons with the nickname field.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, until } from './support/browser.mjs';
import { status, PNG } from './support/fixtures.mjs';

after(closeServer);

const H = '<img src=x id=pwn onerror="window.__pwned=1"><b id=bold>x</b>';
const IMG_BASE = 'https://api.test/ladder/api/fb/img/';
const UID = '0123456789abcdef0123456789abcdef0123';
const MiB8 = 8 * 1024 * 1024;

const msg = (id, extra = {}) => ({ id, author: 'user', name: 'Me', ts: 1748779200 + id * 60, text: 'message ' + id, images: [], ...extra });
const thread = (messages) => ({ value: { messages, img_base: IMG_BASE, uid: UID } });
const info = { value: { configured: true, name: 'Tester', uid: UID } };
// Pictures of the conversation come from the service's host, which the tests do not reach.
const problems = (P) => P.problems.filter((x) => !/Failed to load resource/.test(x));

// What the chat's room tabs do when the developers' tab is chosen.
const openDev = (page) => page.evaluate(() => {
  document.getElementById('chatPane').classList.add('hidden');
  document.getElementById('devPane').classList.remove('hidden');
  FB.open = true;
  fbWatch();
});
const toast = (page) => page.evaluate(() => { const t = document.getElementById('toast'); return t.classList.contains('hidden') ? null : [t.textContent, t.classList.contains('err')]; });
const drawn = (page) => page.evaluate(() => [...document.querySelectorAll('#fbMsgs > div')].map((m) =>
  m.className + '|' + [...m.childNodes].map((c) => c.tagName === 'IMG' ? 'img:' + c.getAttribute('src') : c.textContent).join('|')));

test('identity and the conversation: senders, times, pictures, the empty note; read only while open and seen', async () => {
  const P = await openPage({ status: status({ lang: 'en' }), answers: { fb_info: info, fb_thread: thread([
    msg(1, { images: ['a b.png', 'ü/../x.png'] }), msg(2, { author: 'dev', name: 'Dev Person', text: 'line one\nline two' }),
    msg(3, { name: '' }), msg(4, { name: H, text: H }),
  ]) } });
  const { page } = P;
  const n = async () => (await P.calls('fb_thread')).length;
  await page.route('https://api.test/**', (route) => route.fulfill({ contentType: 'image/png', body: PNG }));
  try {
    assert.equal(await page.inputValue('#fbName'), 'Tester');
    assert.equal(await page.textContent('#fbId'), 'id 01234567');
    // Closed pane: nothing is read, however long.
    await page.clock.runFor(120000);
    assert.equal(await n(), 0);
    await openDev(page);
    await settle(page);
    assert.equal(await n(), 1);
    const u = encodeURIComponent(UID);
    assert.deepEqual(await drawn(page), [
      `fb-m me|Me · 06/01, 12:01 PM|message 1|img:${IMG_BASE}a%20b.png?uid=${u}|img:${IMG_BASE}%C3%BC%2F..%2Fx.png?uid=${u}`,
      'fb-m dev|Developers · 06/01, 12:02 PM|line one\nline two',
      'fb-m me|You · 06/01, 12:03 PM|message 3',
      `fb-m me|${H} · 06/01, 12:04 PM|${H}`,
    ]);
    assert.equal(await page.evaluate(() => !!window.__pwned || !!document.getElementById('bold')), false);
    // The time in the page's language.
    assert.deepEqual(await page.evaluate(() => ['ru', 'de'].map((l) => { lang = l; return fbTime(1748779260); })), ['01.06, 12:01', '01.06., 12:01']);
    await page.evaluate(() => { lang = 'en'; });
    // A picture opens in the system browser.
    await page.click('#fbMsgs img >> nth=0');
    assert.deepEqual((await P.calls('open_url')).map((c) => c.args), [{ url: `${IMG_BASE}a%20b.png?uid=${u}` }]);
    // Every 20 s while open; a hidden window stops the reads, showing it reads at once and restarts them.
    await page.clock.runFor(40000);
    assert.equal(await n(), 3);
    await page.evaluate(() => { Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }); document.dispatchEvent(new Event('visibilitychange')); });
    await page.clock.runFor(60000);
    assert.equal(await n(), 3);
    await page.evaluate(() => { delete document.hidden; document.dispatchEvent(new Event('visibilitychange')); });
    assert.equal(await n(), 4);
    await page.clock.runFor(20000);
    assert.equal(await n(), 5);
    // Another room closes the pane: no more reads.
    await page.evaluate(() => { FB.open = false; fbWatch(); });
    await page.clock.runFor(60000);
    assert.equal(await n(), 5);
    // An empty conversation says so; a refused read leaves the drawing as it is.
    await P.answer('fb_thread', [thread([]), { reject: 'feedback is not configured in this build' }]);
    await openDev(page);
    await settle(page);
    assert.deepEqual(await drawn(page), ['fb-empty|No messages yet. Tell the developers about a bug or an idea — their answer comes here.']);
    await page.clock.runFor(20000);
    assert.deepEqual(await drawn(page), ['fb-empty|No messages yet. Tell the developers about a bug or an idea — their answer comes here.']);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('the conversation is drawn again only when its message ids change; the reader\'s scroll position is kept', async () => {
  const many = Array.from({ length: 30 }, (_, i) => msg(i + 1));
  const P = await openPage({ status: status(), answers: { fb_info: info, fb_thread: thread(many) } });
  const { page } = P;
  const box = () => page.evaluate(() => { const b = document.getElementById('fbMsgs'); return { top: b.scrollTop, end: b.scrollHeight - b.clientHeight, mark: !!b.firstElementChild.__mark }; });
  try {
    await openDev(page);
    await settle(page);
    // The first drawing goes to the end.
    let b = await box();
    assert.ok(b.end > 100, 'the fixture fills more than the pane');
    assert.equal(b.top, b.end);
    // Same ids, other texts: not drawn again (the marked node stays), the position stays where the reader is.
    await page.evaluate(() => { const m = document.getElementById('fbMsgs'); m.firstElementChild.__mark = 1; m.scrollTop = 10; });
    await P.answer('fb_thread', thread(many.map((m) => ({ ...m, text: 'edited' }))));
    await page.clock.runFor(20000);
    b = await box();
    assert.deepEqual([b.mark, b.top], [true, 10]);
    // A new message: drawn again; a reader scrolled up stays there.
    await P.answer('fb_thread', thread([...many, msg(31)]));
    await page.clock.runFor(20000);
    b = await box();
    assert.deepEqual([b.mark, b.top], [false, 10]);
    // One at the bottom follows the new message; a removed one counts as a change too.
    await page.evaluate(() => { const m = document.getElementById('fbMsgs'); m.scrollTop = m.scrollHeight; });
    await P.answer('fb_thread', thread([...many, msg(31), msg(32, { text: 'a\n\n\n\nlong\n\n\nmessage' })]));
    await page.clock.runFor(20000);
    b = await box();
    assert.equal(b.top, b.end);
    await P.answer('fb_thread', thread(many.slice(1)));
    await page.clock.runFor(20000);
    assert.equal((await drawn(page)).length, 29);
    assert.equal((await P.calls('fb_thread')).length, 5);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

// Chooses files in #fbFile as the file dialog would: each a PNG padded with zeros to the given size.
const choose = (page, sizes) => page.evaluate(([list, b64]) => {
  const png = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const dt = new DataTransfer();
  list.forEach((size, i) => {
    const bytes = new Uint8Array(size);
    bytes.set(png.subarray(0, Math.min(png.length, size)));
    dt.items.add(new File([bytes], `p${i}.png`, { type: 'image/png' }));
  });
  const input = document.getElementById('fbFile');
  input.files = dt.files;
  input.dispatchEvent(new Event('change'));
}, [sizes, PNG.toString('base64')]);

test('pictures: 8 MiB is the limit, thumbnails can be removed, pasted images are taken', async () => {
  const P = await openPage({ status: status(), answers: { fb_info: info, fb_thread: thread([]) } });
  const { page } = P;
  const pics = () => page.evaluate(() => [FB.pics.length, document.getElementById('fbPics').classList.contains('hidden'), document.querySelectorAll('#fbPics img').length]);
  try {
    await openDev(page);
    assert.deepEqual(await pics(), [0, true, 0]);
    await choose(page, [MiB8 + 1]);
    await until(page, () => !document.getElementById('toast').classList.contains('hidden'));
    assert.deepEqual(await toast(page), ['This picture is larger than 8 MB.', true]);
    assert.deepEqual(await pics(), [0, true, 0]);
    // Exactly 8 MiB is taken, and several files at once; the input is emptied for the next choice.
    await choose(page, [MiB8, PNG.length]);
    await until(page, () => FB.pics.length === 2);
    assert.deepEqual(await pics(), [2, false, 2]);
    assert.equal(await page.evaluate(() => document.getElementById('fbFile').files.length), 0);
    assert.ok(await page.evaluate(() => FB.pics.every((p) => p.startsWith('data:image/png;base64,'))));
    // The file dialog itself takes images only, several at once.
    assert.deepEqual(await page.evaluate(() => { const f = document.getElementById('fbFile'); return [f.accept, f.multiple]; }), ['image/*', true]);
    await page.evaluate(() => { window.__second = FB.pics[1]; });
    await page.click('#fbPics .fb-x >> nth=0');
    assert.deepEqual(await pics(), [1, false, 1]);
    assert.equal(await page.evaluate(() => FB.pics[0] === window.__second), true);
    // A pasted image goes the same way; a paste of text alone is left to the browser.
    const pasted = await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const withImage = new DataTransfer();
      withImage.items.add(new File([bytes], 'p.png', { type: 'image/png' }));
      const e1 = new ClipboardEvent('paste', { clipboardData: withImage, bubbles: true, cancelable: true });
      const textOnly = new DataTransfer();
      textOnly.items.add('hello', 'text/plain');
      const e2 = new ClipboardEvent('paste', { clipboardData: textOnly, bubbles: true, cancelable: true });
      document.getElementById('fbText').dispatchEvent(e1);
      document.getElementById('fbText').dispatchEvent(e2);
      return [e1.defaultPrevented, e2.defaultPrevented];
    }, PNG.toString('base64'));
    assert.deepEqual(pasted, [true, false]);
    await until(page, () => FB.pics.length === 2);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('sending: Ctrl+Enter sends name and message, Enter alone is a new line; a refusal keeps text and pictures', async () => {
  const P = await openPage({ status: status(), answers: { fb_info: info, fb_thread: thread([]) } });
  const { page } = P;
  const sent = async () => (await P.calls()).filter((c) => c.cmd === 'fb_send' || c.cmd === 'fb_set_name').map((c) => [c.cmd, c.args]);
  try {
    await openDev(page);
    await settle(page);
    // Nothing to send: nothing happens.
    await page.fill('#fbText', '   ');
    await page.click('#fbSend');
    assert.deepEqual(await sent(), []);
    await page.fill('#fbText', '  It crashed');
    await page.press('#fbText', 'Enter');
    await page.type('#fbText', 'after the intro ');
    assert.deepEqual(await sent(), []);
    await choose(page, [PNG.length]);
    await until(page, () => FB.pics.length === 1);
    const pic = await page.evaluate(() => FB.pics[0]);
    // The service refuses: an error notice, text and picture stay for another try.
    await P.answer('fb_send', { reject: 'picture too large' });
    await page.press('#fbText', 'Control+Enter');
    await settle(page);
    assert.deepEqual(await sent(), [['fb_set_name', { name: 'Tester' }], ['fb_send', { text: 'It crashed\nafter the intro', images: [pic] }]]);
    assert.deepEqual(await toast(page), ['picture too large', true]);
    assert.equal(await page.inputValue('#fbText'), '  It crashed\nafter the intro ');
    assert.equal(await page.evaluate(() => [FB.pics.length, document.getElementById('fbSend').disabled].join()), '1,false');
    // Accepted: the box and the pictures are emptied, a notice, the conversation is read again.
    await P.answer('fb_send', { value: { ok: true } });
    await page.fill('#fbName', 'New name');
    const reads = (await P.calls('fb_thread')).length;
    await page.click('#fbSend');
    await settle(page);
    assert.deepEqual((await sent()).slice(-2), [['fb_set_name', { name: 'New name' }], ['fb_send', { text: 'It crashed\nafter the intro', images: [pic] }]]);
    assert.deepEqual(await toast(page), ['Message sent', false]);
    assert.equal(await page.inputValue('#fbText'), '');
    assert.deepEqual(await page.evaluate(() => [FB.pics.length, document.getElementById('fbPics').classList.contains('hidden')]), [0, true]);
    assert.equal((await P.calls('fb_thread')).length, reads + 1);
    // The send button is locked while a send is on its way.
    await P.answer('fb_send', { hang: true });
    await page.fill('#fbText', 'again');
    await page.click('#fbSend');
    await settle(page);
    assert.equal(await page.evaluate(() => document.getElementById('fbSend').disabled), true);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('Send logs: both buttons send the trimmed nickname and show the reference; a refusal is an error notice', async () => {
  const P = await openPage({ status: status(), answers: { fb_info: info } });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="settings"]');
    await page.fill('#diagName', '  x1 / y2!  ');
    await P.answer('send_logs', { hang: true });
    await page.click('#sendLogs');
    await settle(page);
    // While it is on its way the button says so, also through a redraw.
    await page.evaluate(() => render());
    assert.deepEqual(await page.evaluate(() => { const b = document.getElementById('sendLogs'); return [b.disabled, b.textContent]; }), [true, 'Sending…']);
    await page.evaluate(() => { const b = document.getElementById('sendLogs'); b.disabled = false; b.dataset.t = 'sendLogs'; });
    const cases = [
      ['#sendLogs', { value: 'r-42 (7 files)' }, ['Logs sent: r-42 (7 files). The developers answer in the Developers tab.', false]],
      // What the report left out for its date or size is named in the answer, and shown with it.
      ['#sendLogs', { value: 'r-43 (2 files) · left out: old.log (older than 7 days); DOW2.exe.1.dmp (too big)' },
        ['Logs sent: r-43 (2 files) · left out: old.log (older than 7 days); DOW2.exe.1.dmp (too big). The developers answer in the Developers tab.', false]],
      ['#sendLogsHome', { reject: 'no log files found yet — play once with the add-ons on, then send' }, ['no log files found yet — play once with the add-ons on, then send', true]],
    ];
    for (const [btn, answer, want] of cases) {
      await P.answer('send_logs', answer);
      if (btn === '#sendLogsHome') await page.click('header .tab[data-view="home"]');
      await page.click(btn);
      await settle(page);
      assert.deepEqual(await toast(page), want);
      assert.deepEqual(await page.evaluate((s) => { const b = document.querySelector(s); return [b.disabled, b.textContent]; }, btn), [false, 'Send logs']);
    }
    assert.deepEqual((await P.calls('send_logs')).map((c) => c.args), Array(4).fill({ who: 'x1 / y2!' }));
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});

test('the nickname: kept in local storage, taken from the signed-in profile until the player types', async () => {
  const P = await openPage({ status: status(), answers: { fb_info: { value: { configured: true, name: '', uid: UID } } } });
  const { page } = P;
  // The players' chat holds the signed-in status; its player card asks the feedback pane to take the name.
  const signIn = (me) => page.evaluate((m) => {
    if (typeof CH === 'object' && CH) CH.me = m; else window.CH = { me: m };
    diagNameFromProfile();
  }, me);
  const fields = () => page.evaluate(() => [document.getElementById('diagName').value, document.getElementById('fbName').value]);
  try {
    await page.click('header .tab[data-view="settings"]');
    await page.fill('#diagName', '  Saved Nick ');
    await page.press('#diagName', 'Tab');
    assert.equal(await page.evaluate(() => localStorage.getItem('diagName')), 'Saved Nick');
    await page.reload();
    await until(page, () => document.readyState === 'complete');
    await settle(page);
    assert.deepEqual(await fields(), ['Saved Nick', '']);
    // Signed out: the saved nickname. Signed in without a name of one's own: the profile fills both, and the
    // feedback name is stored.
    await signIn({ signed_in: false, name: '' });
    assert.deepEqual(await fields(), ['Saved Nick', '']);
    await signIn({ signed_in: true, name: 'Profile Name' });
    assert.deepEqual(await fields(), ['Profile Name', 'Profile Name']);
    assert.deepEqual((await P.calls('fb_set_name')).map((c) => c.args), [{ name: 'Profile Name' }]);
    // A name of the player's own is never replaced; after typing, the nickname field stays as typed.
    await page.click('header .tab[data-view="home"]');
    await openDev(page);
    await page.fill('#fbName', 'Mine');
    await page.click('header .tab[data-view="settings"]');
    await page.click('#diagName');
    await page.press('#diagName', 'End');
    await page.keyboard.type('!');
    await signIn({ signed_in: true, name: 'Other Profile' });
    assert.deepEqual(await fields(), ['Profile Name!', 'Mine']);
    assert.deepEqual(problems(P), []);
  } finally { await P.close(); }
});
