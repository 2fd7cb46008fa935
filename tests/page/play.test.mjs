// Play while the add-ons are out of step: the components-only update first, then the game.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot } from './support/browser.mjs';
import { status, compStatus } from './support/fixtures.mjs';

after(closeServer);

// zelgo is enabled but installed in an older version: the add-ons are out of step.
const outOfStep = () => status({ components: [compStatus('zelgo', 'Zelgo netcode', '1.2.0', '1.1.0')] });
const inStep = () => status({ components: [compStatus('zelgo', 'Zelgo netcode', '1.2.0', '1.2.0')] });

// The start-up refresh would start the add-on update on its own; it is refused here so that Play does it.
async function openOutOfStep() {
  const P = await openPage({ status: outOfStep(), answers: { start_update: [{ reject: 'already running' }] } });
  assert.equal((await P.calls('start_update')).length, 1);
  return P;
}

async function clickPlay(P) {
  await P.page.click('#play');
  await settle(P.page);
}

for (const [name, done, plays, toastText, toastErr] of [
  ['success', { ok: true, summary: { updated: 2, downloaded: 3e6, reused: 0, from_cache: 0 } }, true,
    'Starting the game…', false],
  ['failure', { ok: false, error: 'mirror refused: 503', cancelled: false }, true, 'Starting the game…', false],
  ['cancel', { ok: false, error: 'cancelled', cancelled: true }, false, 'Cancelled', false],
]) {
  test(`Play with add-ons out of step updates them first; after ${name} the game ${plays ? 'starts' : 'does not start'}`, async () => {
    const P = await openOutOfStep();
    const { page } = P;
    try {
      await clickPlay(P);
      const upd = await P.calls('start_update');
      assert.deepEqual(upd[1].args, { repair: false, componentsOnly: true });
      assert.equal((await P.calls('play')).length, 0);
      assert.equal(await page.textContent('#toast'), 'Updating the add-ons first — the game starts by itself after that.');
      assert.equal(await page.textContent('#play'), 'Updating…');

      await P.setStatus(name === 'success' ? inStep() : outOfStep());
      if (name === 'failure') {
        // The error toast comes first, then the game is started anyway.
        await page.evaluate(() => {
          window.__toasts = [];
          const orig = toast;
          toast = (m, e) => { window.__toasts.push([m, !!e]); orig(m, e); };
        });
      }
      await P.emit('update_done', done);
      await settle(page);
      assert.equal((await P.calls('play')).length, plays ? 1 : 0);
      // Play after the sync never starts a second add-on update, even when still out of step.
      assert.equal((await P.calls('start_update')).length, 2);
      assert.equal(await page.textContent('#toast'), toastText);
      assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), toastErr);
      if (name === 'failure') {
        assert.deepEqual(await page.evaluate(() => window.__toasts),
          [['mirror refused: 503', true], ['Starting the game…', false]]);
      }
      // The flag is spent: a later update end does not start the game.
      await P.emit('update_done', { ok: true, summary: { updated: 0 } });
      await settle(page);
      assert.equal((await P.calls('play')).length, plays ? 1 : 0);
    } finally { await P.close(); }
  });
}

test('Play with add-ons in step starts at once and reports the guard', async () => {
  const P = await openPage({ status: inStep(), answers: { play: { value: { loader: true, off: ['Vorna_DLLs/a.dll', 'b.dll'] } } } });
  const { page } = P;
  try {
    await clickPlay(P);
    assert.equal((await P.calls('start_update')).length, 0);
    assert.equal((await P.calls('play')).length, 1);
    assert.equal(await page.textContent('#toast'), 'Starting the game… Turned off before the start (add-ons that are off in the launcher, hand-installed copies): Vorna_DLLs/a.dll, b.dll. A stand-alone tarsel-patches loader (winmm.dll) is still in the game folder: Settings → Clean up.');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
  } finally { await P.close(); }
});

test('what Play could not write is shown as a fault, and the game starts', async () => {
  const problems = ['/g/Other.launchconfig: stream did not contain valid UTF-8', 'keydefaults.lua: Is a directory'];
  const P = await openPage({ status: inStep(), answers: { play: { value: { loader: false, off: [], problems } } } });
  const { page } = P;
  try {
    await clickPlay(P);
    assert.equal((await P.calls('play')).length, 1);
    assert.equal(await page.textContent('#toast'), 'Starting the game… Could not be written: ' + problems.join('; ') + '.');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
  } finally { await P.close(); }
});

test('a refused status read at the start of Play does not stop Play; a refused play is shown', async () => {
  const P = await openPage({ status: inStep(), answers: { get_status: [{ status: inStep() }, { reject: 'busy' }], play: { reject: 'the game is already running' } } });
  const { page } = P;
  try {
    await clickPlay(P);
    assert.equal((await P.calls('play')).length, 1);
    assert.equal(await page.textContent('#toast'), 'the game is already running');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('err')), true);
  } finally { await P.close(); }
});

test('the game ending reads the catalogue again and may start the add-on update at once', async () => {
  const P = await openPage({ status: status({ game_running: true, components: [compStatus('zelgo', 'Z', '1.2.0', '1.1.0')] }) });
  const { page } = P;
  try {
    assert.equal(await page.textContent('#play'), 'Game is running');
    assert.equal((await P.calls('start_update')).length, 0);
    await P.setStatus(outOfStep());
    await P.emit('game_running', false);
    await settle(page);
    assert.equal((await P.calls('refresh')).length, 2);
    assert.deepEqual((await P.calls('start_update')).map((c) => c.args), [{ repair: false, componentsOnly: true }]);
    assert.equal(await page.textContent('#play'), 'Updating…');
  } finally { await P.close(); }
});

// Where Play's text stands in its button: its lines, and its distances to the edges inside the padding (sideways) and
// to the button's outer edges (up and down).
function playLabel() {
  const b = document.getElementById('play');
  const cs = getComputedStyle(b);
  const range = document.createRange();
  range.selectNodeContents(b);
  const rects = [...range.getClientRects()].filter((r) => r.width > 0);
  const box = b.getBoundingClientRect();
  const inner = { left: box.left + b.clientLeft + parseFloat(cs.paddingLeft), right: box.left + b.clientLeft + b.clientWidth - parseFloat(cs.paddingRight) };
  return {
    text: b.textContent, lines: new Set(rects.map((r) => Math.round(r.top))).size,
    left: Math.min(...rects.map((r) => r.left)) - inner.left, right: inner.right - Math.max(...rects.map((r) => r.right)),
    top: Math.min(...rects.map((r) => r.top)) - box.top, bottom: box.bottom - Math.max(...rects.map((r) => r.bottom)),
  };
}

test('the Play label fits its button in every language and state, at the default size and at 900×600', async () => {
  const STATES = { play: {}, install: { installed_version: '', installed_channel: '' }, updating: { busy: true }, running: { game_running: true } };
  for (const lang of ['en', 'ru', 'es', 'fr', 'de']) {
    const P = await openPage({ status: status({ lang }) });
    const { page } = P;
    try {
      for (const [w, h] of [[1120, 700], [900, 600]]) {
        await page.setViewportSize({ width: w, height: h });
        for (const [state, over] of Object.entries(STATES)) {
          await P.setStatus(status({ lang, ...over }));
          await page.evaluate(() => reload());
          const l = await page.evaluate(playLabel);
          const where = `${lang} ${w}x${h} ${state}: ${JSON.stringify(l)}`;
          assert.ok(l.lines >= 1 && l.lines <= 2, where);
          assert.ok(l.left >= -0.5 && l.right >= -0.5, 'inside the padding: ' + where);
          assert.ok(l.top >= 4 && l.bottom >= 4, 'clear of the top and bottom edges: ' + where);
          if (state === 'install') await screenshot(page, `play-install-${lang}-${w}x${h}`);
        }
      }
    } finally { await P.close(); }
  }
});
