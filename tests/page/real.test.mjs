// Real mode: the page against the real native side, `vorna-harness --serve`, instead of the fixture bridge
// (support/harness.mjs). Skipped while no harness (or, for the mirror scenario, no test mirror) is built.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { closeServer, screenshot } from './support/browser.mjs';
import { HARNESS, TEST_MIRROR, startHarness, startMirror, openRealPage } from './support/harness.mjs';

after(closeServer);

// Waits, with a generous deadline, until the page's status satisfies `pred` (a function source over S).
const until = (page, pred, timeout = 120000) => page.waitForFunction(pred, null, { timeout, polling: 100 });

test('the page starts and draws itself from the real native side', { skip: !HARNESS && 'no vorna-harness built' }, async () => {
  const h = await startHarness();
  let P = null;
  try {
    P = await openRealPage(h);
    const { page } = P;
    assert.equal(await page.textContent('#hdrVer'), 'v1.4.7');
    assert.match(await page.textContent('#about'), /^Vorna Launcher 1\.4\.7 · /);
    assert.notEqual(await page.textContent('#play'), '');
    await screenshot(page, 'real-home');
    assert.deepEqual(P.problems, []);
  } finally {
    if (P) await P.close();
    await h.stop();
  }
});

test('with a loopback mirror: setup guide until the game is found, install, picker with costs, channel switch with footer progress',
  { skip: !(HARNESS && TEST_MIRROR) && 'no vorna-harness or vorna-test-mirror built' }, async () => {
    const mirror = await startMirror();
    const h = await startHarness(null, ['--mirror', mirror.url]);
    let P = null;
    try {
      P = await openRealPage(h);
      const { page } = P;
      // No Steam and no game folder: the guide with its four actions.
      await until(page, () => S.config_loaded === true);
      assert.equal(await page.evaluate(() => S.game_found), false);
      assert.equal(await page.isVisible('#setup'), true);
      for (const id of ['getSteam', 'getGame', 'pick', 'rescan']) assert.equal(await page.isVisible('#' + id), true, id);
      assert.equal(await page.isDisabled('#play'), true);

      // The game appears in a Steam library; "Search again" finds it and the guide goes away.
      const game = join(h.home, '.local/share/Steam/steamapps/common/Dawn of War II - Retribution');
      await mkdir(game, { recursive: true });
      await writeFile(join(game, 'DOW2.exe'), 'MZ');
      await page.click('#rescan');
      await until(page, () => S.game_found === true);
      assert.equal(await page.isVisible('#setup'), false);
      assert.equal(await page.textContent('#play'), 'Install Vorna');

      // Install is a switch to the main channel.
      await page.click('#play');
      await until(page, () => S.installed_version === '1.0' && !S.busy);
      assert.equal(await page.textContent('#verBtn .vb-name'), 'Vorna 1.0');
      assert.equal(await page.isVisible('#compBox'), true);
      assert.equal(await page.textContent('#components .a-name'), 'Battle HUD');

      // Both channels with their cost; the installed one ticked.
      await page.click('#verBtn');
      const rows = await page.$$eval('#verList .ver-row', (rs) => rs.map((r) => [r.querySelector('.vr-name').textContent, r.querySelector('.cost').textContent, r.getAttribute('aria-disabled') === 'true']));
      assert.equal(rows.length, 2);
      assert.deepEqual(rows[0], ['Vorna 1.0', '✓', true]);
      assert.equal(rows[1][0], 'Vorna 1.1 beta');
      assert.match(rows[1][1], /^(up to \d+\.\d+ MB|needs a download|instant)$/);
      assert.equal(rows[1][2], false);
      await screenshot(page, 'real-picker');

      // Choosing the other channel starts the update; its progress shows in the footer.
      await page.evaluate(() => {
        window.__lines = [];
        new MutationObserver(() => window.__lines.push(document.getElementById('statusText').textContent))
          .observe(document.getElementById('statusText'), { childList: true, characterData: true, subtree: true });
      });
      await page.click('#verList .ver-row:not(.installed)');
      assert.equal(await page.isVisible('#verList'), false);
      await until(page, () => S.installed_version === '1.1' && !S.busy);
      const lines = await page.evaluate(() => window.__lines);
      assert.ok(lines.includes('Switching to Vorna 1.1 beta…'), lines.join(' | '));
      assert.ok(lines.some((l) => /^(Updating \S+ \d+%|Checking files… \d+%)/.test(l)), lines.join(' | '));
      assert.equal(await page.textContent('#verBtn .vb-name'), 'Vorna 1.1 beta');
      // The lobbies play the main channel: the warning says so.
      assert.equal(await page.textContent('#verWarn'), 'You play Vorna 1.1 beta — the lobbies play Vorna 1.0');
      assert.deepEqual(P.problems, []);
    } finally {
      if (P) await P.close();
      await h.stop();
      await mirror.stop();
    }
  });

test('over a slow line the footer\'s bar, counters and speed move inside the file; a mirror gone mid-file gives one line naming every mirror',
  { skip: !(HARNESS && TEST_MIRROR) && 'no vorna-harness or vorna-test-mirror built' }, async () => {
    // The 3 MiB archives come at 512 KiB a second: about six seconds for core.sga.
    const RATE = 512 * 1024;
    const mirror = await startMirror({ rate: RATE });
    // The other mirror is gone before the start.
    const down = await startMirror();
    down.close();
    const h = await startHarness(async (home) => {
      const game = join(home, '.local/share/Steam/steamapps/common/Dawn of War II - Retribution');
      await mkdir(game, { recursive: true });
      await writeFile(join(game, 'DOW2.exe'), 'MZ');
    }, ['--mirror', mirror.url, '--mirror', down.url]);
    let P = null;
    try {
      P = await openRealPage(h);
      const { page } = P;
      await until(page, () => S.config_loaded === true && S.game_found === true && !S.busy);
      // Every drawing of the footer, as the page makes it.
      await page.evaluate(() => {
        window.__drawn = [];
        const note = () => window.__drawn.push({ text: $('statusText').textContent, meta: $('statusMeta').textContent,
          bar: $('barFill').style.width });
        const watch = new MutationObserver(note);
        for (const id of ['statusText', 'statusMeta']) watch.observe($(id), { childList: true, characterData: true, subtree: true });
        watch.observe($('barFill'), { attributes: true });
      });
      await page.click('#play');
      await until(page, () => S.installed_version === '1.0' && !S.busy);
      const drawn = (await page.evaluate(() => window.__drawn)).filter((d) => d.text.startsWith('Updating core.sga'));
      // The bar stands at more than a few places inside the file, not only at its ends.
      const inside = new Set(drawn.map((d) => d.bar).filter((w) => w !== '0%' && w !== '100%'));
      assert.ok(inside.size >= 4, JSON.stringify(drawn));
      // The byte counter moves at least twice a second of the line's time (measured in its bytes, so a loaded
      // machine slows the line and the drawings alike), and the speed shows.
      const counts = drawn.map((d) => Number(/^Downloaded ([\d.]+) MB/.exec(d.meta)?.[1])).filter((n) => !Number.isNaN(n));
      assert.ok(counts.length >= 8, JSON.stringify(drawn));
      for (let i = 1; i < counts.length; i++) {
        assert.ok(counts[i] >= counts[i - 1], JSON.stringify(counts));
        assert.ok(counts[i] - counts[i - 1] <= (RATE / 2 + 16 * 1024) / 1e6 + 0.011, JSON.stringify(counts));
      }
      assert.ok(drawn.some((d) => / · \d+(\.\d)? [KM]B\/s$/.test(d.text)), JSON.stringify(drawn));

      // The switch to 1.1 fetches the new core.sga; the mirror goes away in the middle of it.
      await page.click('#verBtn');
      await page.click('#verList .ver-row:not(.installed)');
      await until(page, () => $('statusText').textContent.startsWith('Updating core.sga') &&
        Number(/^Downloaded ([\d.]+) MB/.exec($('statusMeta').textContent)?.[1]) >= 0.2);
      mirror.close();
      await until(page, () => !S.busy && !!S.last_error);
      const port = (u) => new URL(u).port;
      const line = await page.textContent('#statusText');
      assert.match(line, new RegExp('^Network: no mirror could deliver data/core\\.sga: 127\\.0\\.0\\.1:' + port(mirror.url) +
        ': the connection broke after [\\d.]+ [KM]B of 3\\.15 MB; 127\\.0\\.0\\.1:' + port(down.url) + ': cannot be reached$'));
      assert.equal(await page.evaluate(() => $('statusText').classList.contains('err')), true);
      // The whole text, with each mirror's answer, is the line's tooltip; the toast says the same line.
      const whole = await page.getAttribute('#statusText', 'title');
      assert.ok(whole.startsWith(line + '\n') && whole.includes('/blobs/'), whole);
      assert.equal(await page.textContent('#toast'), line);
      await screenshot(page, 'real-mirror-gone');
      assert.deepEqual(P.problems, []);
    } finally {
      if (P) await P.close();
      await h.stop();
      await mirror.stop();
      await down.stop();
    }
  });
