// First install with its progress, speed and end; the mirror lines of the "net" event.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot } from './support/browser.mjs';
import { status, compStatus } from './support/fixtures.mjs';

after(closeServer);

const notInstalled = () => status({ installed_version: '', installed_channel: '' });
const footer = (page) => page.evaluate(() => ({
  text: document.getElementById('statusText').textContent,
  html: document.getElementById('statusText').innerHTML,
  meta: document.getElementById('statusMeta').textContent,
  bar: !document.getElementById('bar').classList.contains('hidden'),
  fill: document.getElementById('barFill').style.width,
  play: document.getElementById('play').textContent,
  playOff: document.getElementById('play').getAttribute('aria-disabled') === 'true',
  cancel: !document.getElementById('cancel').classList.contains('hidden'),
}));

const prog = (o) => ({ phase: 'download', file: 'Vorna/data/big.sga', files_done: 1, files_total: 9,
  bytes_done: 0, bytes_total: 1000, downloaded: 0, reused: 0, from_cache: 0, mirror: 'https://m1.test/', ...o });

test('first install: Install switches to the main channel, then progress, speed and the done line show', async () => {
  const P = await openPage({ status: notInstalled() });
  const { page } = P;
  try {
    let f = await footer(page);
    assert.equal(f.play, 'Install Vorna');
    assert.equal(await page.evaluate(() => document.getElementById('play').classList.contains('install')), true);
    assert.equal(f.playOff, false);

    await page.click('#play');
    await settle(page);
    assert.deepEqual((await P.calls('switch_to')).map((c) => c.args), [{ id: 'stable' }]);
    f = await footer(page);
    assert.equal(f.play, 'Updating…');
    assert.equal(f.playOff, true);
    assert.equal(f.cancel, true);
    assert.equal(f.text, 'Switching to Vorna 1.3.16…');

    await P.emit('net', 'start');
    assert.equal((await footer(page)).text, 'Checking…');
    await P.emit('net', 'try\thttps://m1.test/\t1\t2');
    assert.equal((await footer(page)).text, 'Mirror 1/2: https://m1.test/…');
    await P.emit('net', 'fail\thttps://m1.test/\ttimed out');
    assert.equal((await footer(page)).text, 'https://m1.test/ is not responding, trying the next one…');
    // A busy mirror (429, 503) is waited out before it is asked again.
    await P.emit('net', 'wait\thttps://m1.test/\t2');
    assert.equal((await footer(page)).text, 'https://m1.test/ is busy, trying again in 2 s');
    // A Retry-After of 0 (or a date gone) is no wait at all.
    await P.emit('net', 'wait\thttps://m1.test/\t0');
    assert.equal((await footer(page)).text, 'https://m1.test/ is busy, trying again now');
    // A transfer cut on the line goes on from the byte it reached.
    for (const [bytes, size] of [['0', '0 B'], ['2400', '2.4 KB'], ['1572864', '1.57 MB']]) {
      await P.emit('net', `resume\thttps://m1.test/\t${bytes}`);
      assert.equal((await footer(page)).text, `the connection to https://m1.test/ broke, going on from ${size}`);
    }

    await P.emit('progress', prog({ phase: 'checking', bytes_done: 250 }));
    f = await footer(page);
    assert.equal(f.text, 'Checking files… 25%');
    assert.equal(f.fill, '25%');
    assert.equal(f.bar, true);

    // Download: 1 MB every second gives a steady 1.0 MB/s; samples closer than 0.25 s change nothing.
    await P.emit('progress', prog({ bytes_done: 100, downloaded: 0 }));
    assert.equal((await footer(page)).text, 'Updating big.sga 10%');
    await page.clock.runFor(1000);
    await P.emit('progress', prog({ bytes_done: 420, downloaded: 1e6, reused: 2.5e6, from_cache: 0 }));
    f = await footer(page);
    assert.equal(f.text, 'Updating big.sga 42% · 1.0 MB/s');
    assert.equal(f.html, 'Updating big.sga <b>42%</b> · 1.0 MB/s');
    assert.equal(f.meta, 'Downloaded 1.00 MB · reused from disk 2.50 MB · from local cache 0.00 MB · mirror https://m1.test/');
    await page.clock.runFor(100);
    await P.emit('progress', prog({ bytes_done: 430, downloaded: 9e6 }));
    assert.equal((await footer(page)).text, 'Updating big.sga 43% · 1.0 MB/s');
    await page.clock.runFor(900);
    await P.emit('progress', prog({ bytes_done: 500, downloaded: 4e6 }));  // 3 MB in 1 s after the last sample
    assert.equal((await footer(page)).text, 'Updating big.sga 50% · 1.7 MB/s');  // 0.65 * 1 + 0.35 * 3
    // A try line after the first progress event is not shown; a fail line is.
    await P.emit('net', 'try\thttps://m2.test/\t2\t2');
    assert.equal((await footer(page)).text, 'Updating big.sga 50% · 1.7 MB/s');
    await screenshot(page, 'install-progress');

    await P.emit('progress', prog({ bytes_total: 0, bytes_done: 0, downloaded: 4e6 }));
    assert.equal((await footer(page)).fill, '0%');

    // The end: the status read shows the version; the footer shows the totals until the next drawing.
    await P.setStatus(status());
    await P.emit('update_done', { ok: true, summary: { updated: 12, downloaded: 4e6, reused: 2.5e6, from_cache: 1e6 } });
    await settle(page);
    f = await footer(page);
    assert.equal(f.html, '<b>Done ✓</b>');
    assert.equal(f.meta, 'Downloaded 4.00 MB · reused from disk 2.50 MB · from cache 1.00 MB');
    assert.equal(f.bar, false);
    assert.equal(f.play, 'Play');
    assert.equal(f.cancel, false);
    assert.equal(await page.textContent('#toast'), 'Done: 12 file(s) updated, downloaded 4.00 MB');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

// The first install also places the add-ons that are on by default: the done line and its totals stay, and the
// add-on is named beside them (it is no switch of the player's).
test('a first install that turned an add-on on keeps its done line and names the add-on beside it', async () => {
  const hud = compStatus('zelgo', { en: 'Battle HUD' }, '1.0', '1.0');
  const P = await openPage({ status: status({ busy: true, installed_version: '', installed_channel: '' }) });
  const { page } = P;
  try {
    await P.setStatus(status({ components: [hud] }));
    await P.emit('update_done', { ok: true, summary: { updated: 62, removed: 0, downloaded: 4e6, reused: 0, from_cache: 0, addons_on: ['zelgo'] } });
    await settle(page);
    const f = await footer(page);
    assert.equal(f.html, '<b>Done ✓</b>');
    assert.equal(f.meta, 'Downloaded 4.00 MB · reused from disk 0.00 MB · from cache 0.00 MB');
    assert.equal(await page.textContent('#toast'), 'Done: 62 file(s) updated, downloaded 4.00 MB · Battle HUD turned on');
  } finally { await P.close(); }
});

test('an update that changed nothing says so and leaves the status line as drawn', async () => {
  const P = await openPage({ status: status({ busy: true }) });
  const { page } = P;
  try {
    await P.setStatus(status());
    await P.emit('update_done', { ok: true, summary: { updated: 0, downloaded: 0, reused: 0, from_cache: 0 } });
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'Everything is up to date');
    assert.equal(await page.textContent('#statusText'), '');
    // Cancel is sent and not awaited.
    await page.evaluate(() => { S.busy = true; render(); });
    await page.click('#cancel');
    assert.equal((await P.calls('cancel_update')).length, 1);
  } finally { await P.close(); }
});

test('an update that no mirror could deliver: the footer and the toast show the line a player reads, the whole text is the tooltip', async () => {
  const P = await openPage({ status: status({ busy: true }) });
  const { page } = P;
  try {
    const line = 'Network: no mirror could deliver data/core.sga: 127.0.0.1:4001: the connection broke after 1.20 MB of 3.15 MB; ' +
      '127.0.0.1:4002: cannot be reached';
    const error = line + '\n127.0.0.1:4001: http://127.0.0.1:4001/blobs/' + 'b7d1ee8c'.repeat(8) + ': Network Error: transfer closed' +
      '\n127.0.0.1:4002: http://127.0.0.1:4002/blobs/' + 'b7d1ee8c'.repeat(8) + ': Connection Failed: refused';
    await P.setStatus(status({ last_error: error }));
    await P.emit('update_done', { ok: false, cancelled: false, error });
    await settle(page);
    const f = await footer(page);
    assert.equal(f.text, line);
    assert.equal(await page.getAttribute('#statusText', 'title'), error);
    assert.equal(await page.evaluate(() => document.getElementById('statusText').classList.contains('err')), true);
    assert.equal(await page.textContent('#toast'), line);
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast err');
    assert.equal(await page.getAttribute('#toast', 'title'), error);
    await screenshot(page, 'update-no-mirror');

    // A one-line error (a full disk) is shown whole, with no tooltip; progress takes the line and its tooltip away.
    const disk = 'Disk: data/core.sga: No space left on device (3.15 MB of free space is needed for it)';
    await P.setStatus(status({ last_error: disk }));
    await P.emit('update_done', { ok: false, cancelled: false, error: disk });
    await settle(page);
    assert.equal((await footer(page)).text, disk);
    assert.equal(await page.getAttribute('#statusText', 'title'), null);
    assert.equal(await page.getAttribute('#toast', 'title'), '');
    await P.setStatus(status({ last_error: error }));
    await page.evaluate(() => reload());
    assert.equal(await page.getAttribute('#statusText', 'title'), error);
    await P.emit('progress', prog({ bytes_done: 500 }));
    assert.equal(await page.getAttribute('#statusText', 'title'), null);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});
