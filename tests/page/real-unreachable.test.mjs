// Real mode with stand-ins that stop: the page against `vorna-harness --serve` whose online service (the fake service
// program) or mirror (the test mirror) goes away, and a mirror whose maker retires a channel. Every place of the page
// that shows the fact says what is so: out of reach, not known, or going back. Skipped while the programs are not built.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { closeServer, screenshot } from './support/browser.mjs';
import { HARNESS, TEST_MIRROR, FAKE_SERVICE, startHarness, startMirror, openRealPage, startFakeService } from './support/harness.mjs';

after(closeServer);

// Waits on a condition in the page with a generous deadline (never a fixed time).
const until = (page, pred, arg, timeout = 120000) => page.waitForFunction(pred, arg, { timeout, polling: 100 });

test('the online service stops: within 5 s the Online block, the chat and the lobbies say so, and no "nobody"',
  { skip: (!HARNESS || !FAKE_SERVICE) && 'harness or fake service not built' }, async () => {
    const fake = startFakeService();
    const { url } = await fake.first;
    const h = await startHarness(null, ['--server', url]);
    let P = null;
    let stopped = false;
    try {
      P = await openRealPage(h);
      const { page } = P;
      fake.send({ wait_streams: 1 });
      await fake.line((l) => 'streams' in l);
      await until(page, () => STREAM.up === true);
      // Someone is in the launcher; a message is in the chat; the lobby list is read (none set up).
      fake.send({ push: 'event: user\ndata: {"steam": "76561198000000041", "name": "Streamer", "avatar": "", "rating": 1500}\n\n' });
      fake.send({ push: 'event: presence\ndata: {"steam": "76561198000000041", "group": "launcher", "state": "menu"}\n\n' });
      const m = { id: 41, room: 'all', steam: '76561198000000041', name: 'Streamer', avatar: '', text: 'hello', ts: Math.floor(Date.now() / 1000) };
      fake.send({ push: 'event: msg\ndata: ' + JSON.stringify(m) + '\n\n' });
      await until(page, () => document.querySelectorAll('#onGroups .on-p').length === 1 && document.querySelectorAll('#chMsgs .ch-m').length === 1);
      await page.click('header .tab[data-view="rooms"]');
      await until(page, () => document.getElementById('roomsN').textContent === '0');

      const t0 = Date.now();
      await fake.stop();
      stopped = true;
      await until(page, () => !document.getElementById('svcOff').classList.contains('hidden') &&
        document.getElementById('onTotal').textContent === '' && !!document.querySelector('#onGroups .on-stale') &&
        document.getElementById('roomsN').textContent === '' &&
        document.getElementById('roomsList').textContent === t('svcOff'), null, 60000);
      const took = Date.now() - t0;
      assert.ok(took < 5000, `the lost service showed after ${took} ms`);
      const said = await page.evaluate(() => ({
        bar: document.getElementById('svcOff').textContent,
        block: document.querySelector('#onGroups .on-stale').textContent,
        nobody: [...document.querySelectorAll('#onGroups .on-empty')].map((e) => e.textContent),
        rows: document.querySelectorAll('#onGroups .on-p').length,
        chat: document.querySelectorAll('#chMsgs .ch-m').length,
      }));
      const off = 'Not connected to the online service. Trying again…';
      // The old lists stay, marked as old; the chat keeps its messages under the note.
      assert.deepEqual(said, { bar: off, block: off, nobody: [], rows: 1, chat: 1 });
      await page.click('header .tab[data-view="home"]');
      await screenshot(page, 'real-service-stopped');
      assert.deepEqual(P.problems, []);
    } finally {
      if (P) await P.close();
      await h.stop();
      if (!stopped) await fake.stop();
    }
  });

test('a first start with the update server stopped: the news, the footer and Play say the same, and Play says why',
  { skip: !(HARNESS && TEST_MIRROR) && 'no vorna-harness or vorna-test-mirror built' }, async () => {
    const mirror = await startMirror();
    const { url } = mirror;
    await mirror.stop();
    const h = await startHarness(async (home) => {
      const game = join(home, '.local/share/Steam/steamapps/common/Dawn of War II - Retribution');
      await mkdir(game, { recursive: true });
      await writeFile(join(game, 'DOW2.exe'), 'MZ');
    }, ['--mirror', url]);
    let P = null;
    try {
      P = await openRealPage(h);
      const { page } = P;
      await until(page, () => S.game_found === true && S.config_loaded === false && S.last_error !== '');
      const offline = 'No connection to the update server — Vorna cannot be installed without it.';
      const shown = await page.evaluate(() => ({
        status: document.getElementById('statusText').textContent,
        news: document.querySelector('#news .n-empty').textContent,
        play: document.getElementById('play').textContent,
        why: document.getElementById('play').title,
      }));
      assert.deepEqual(shown, { status: offline, news: 'No connection to the update server: no news.', play: 'Install Vorna', why: offline });
      await page.click('#play', { force: true });
      assert.equal(await page.textContent('#toast'), offline);
      assert.equal(await page.evaluate(async () => (await window.__VORNA__.core.invoke('get_status', {})).busy), false);
      await screenshot(page, 'real-first-start-offline');
      assert.deepEqual(P.problems, []);
    } finally {
      if (P) await P.close();
      await h.stop();
    }
  });

test('the maker retires the installed channel: it is named, and the catalogue\'s version is going back, never an update',
  { skip: !(HARNESS && TEST_MIRROR) && 'no vorna-harness or vorna-test-mirror built' }, async () => {
    const mirror = await startMirror();
    const h = await startHarness(async (home) => {
      const game = join(home, '.local/share/Steam/steamapps/common/Dawn of War II - Retribution');
      await mkdir(game, { recursive: true });
      await writeFile(join(game, 'DOW2.exe'), 'MZ');
    }, ['--mirror', mirror.url]);
    let P = null;
    try {
      P = await openRealPage(h);
      const { page } = P;
      await until(page, () => S.config_loaded === true && S.game_found === true);
      // The beta is installed (through a switch, as a player does), and the picker shows the switch while it runs.
      await page.evaluate(() => {
        window.__picker = [];
        new MutationObserver(() => window.__picker.push([S.busy, document.getElementById('verBtn').textContent]))
          .observe(document.getElementById('verBtn'), { childList: true, characterData: true, subtree: true });
      });
      await page.evaluate(() => switchTo('beta'));
      await until(page, () => S.installed_version === '1.1' && !S.busy);
      const picker = await page.evaluate(() => window.__picker);
      const busy = picker.filter(([b]) => b).map(([, text]) => text);
      assert.ok(busy.length > 0 && busy.every((text) => text.startsWith('Vorna 1.1 beta') && !/installed/.test(text)),
        JSON.stringify(picker));

      // The maker publishes a catalogue without it.
      await mirror.publish(JSON.stringify({ schema: 1, channels: [
        { id: 'stable', version: '1.0', default: true, name: 'Vorna 1.0', description: 'Stable' }] }));
      await page.evaluate(() => refresh());
      const s = await page.evaluate(() => ({ channel: S.channel, gone: S.channel_gone, older: S.target_older, update: S.update_available }));
      assert.deepEqual(s, { channel: 'stable', gone: 'beta', older: true, update: false });
      const shown = await page.evaluate(() => ({
        offer: document.querySelector('#updText b').textContent,
        button: document.getElementById('updateBtn').textContent,
        back: document.getElementById('updBox').classList.contains('back'),
        warn: document.getElementById('verWarn').textContent,
      }));
      assert.deepEqual(shown, { offer: 'Vorna 1.0 (1.0) is older than your 1.1: switching takes the game back.', button: 'Go back',
        back: true, warn: 'Your channel beta is no longer published.' });
      await screenshot(page, 'real-channel-retired');
      assert.deepEqual(P.problems, []);
    } finally {
      if (P) await P.close();
      await h.stop();
      await mirror.stop();
    }
  });
