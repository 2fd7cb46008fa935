// Real mode: Settings and the key-binding editor against `vorna-harness --serve`, checked in the files the
// native side writes (settings.json in the data folder, the game's key files in a private Documents folder).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile, access } from 'node:fs/promises';
import { join } from 'node:path';
import { closeServer, screenshot } from './support/browser.mjs';
import { HARNESS, startHarness, openRealPage } from './support/harness.mjs';

after(closeServer);

const KEY_DEFAULTS = [
  'bindings =', '{', '\t-- System Commands --', '\tpause = "Pause",', '\t-- Space Marine --', '\tattack = "A", -- note',
  '\tmove = "M",', '\tgrid_keys =', '\t{', '\t\tAB_key_1 = "Q",', '\t},', '}', '',
].join('\n');
const CONFIGURATION = ['Setting =', '{', '\t{', '\t\tsetting = "gridkeys",', '\t\tvalue = 0,', '\t},', '}', ''].join('\n');

// Waits for a condition with a generous deadline (a loaded machine), never for a fixed time.
async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((ok) => setTimeout(ok, 25));  // poll interval, not a wait for the outcome
  }
}
const exists = (p) => access(p).then(() => true, () => false);

test('settings and key bindings changed in the page land in the files with their types', { skip: !HARNESS && 'no vorna-harness built' }, async () => {
  let keysDir = '';
  const h = await startHarness(async (home) => {
    keysDir = join(home, 'Documents', 'My Games', 'Dawn of War II - Retribution', 'Settings');
    await mkdir(keysDir, { recursive: true });
    await writeFile(join(keysDir, '_keydefaults.lua'), KEY_DEFAULTS);
    await writeFile(join(keysDir, 'configuration.lua'), CONFIGURATION);
  });
  const settingsFile = join(h.dataDir, 'settings.json');
  const settings = async () => JSON.parse(await readFile(settingsFile, 'utf8'));
  let P = null;
  try {
    P = await openRealPage(h);
    const { page } = P;
    await page.click('header .tab[data-view="settings"]');

    await page.selectOption('#cache', '2048');
    await until('cache_mb 2048', async () => (await settings()).cache_mb === 2048);
    await page.selectOption('#lang', 'de');
    await until('lang de', async () => (await settings()).lang === 'de');
    await page.click('#usage');
    await until('usage_stats false', async () => (await settings()).usage_stats === false);
    const s = await settings();
    assert.equal(typeof s.cache_mb, 'number');
    assert.equal(typeof s.usage_stats, 'boolean');
    await until('the page drawn in German', () => page.evaluate(() => document.documentElement.lang === 'de' && S.cache_mb === 2048));
    assert.equal(await page.inputValue('#cache'), '2048');
    assert.equal(await page.textContent('#play') !== '', true);

    // The editor reads the game's files, writes the player's key and the grid switch on Save.
    await page.click('.set-tab[data-set="hotkeys"]');
    const attack = '.hk-row:has(.hk-name[title="attack"]) .hk-key';
    await page.waitForSelector(attack);
    assert.equal(await page.textContent(attack), 'A');
    assert.equal(await page.locator('.hk-name[title="pause"]').count(), 0, 'system keys are not offered');
    await page.click(attack);
    await page.keyboard.press('Control+KeyK');
    await page.click('#hkGridOn');
    await page.click('#hkSave');
    const active = join(keysDir, 'keydefaults.lua');
    const written = await until('keydefaults.lua', () => readFile(active, 'utf8'));
    assert.match(written, /^-- Written by Vorna Launcher from _keydefaults\.lua/);
    assert.match(written, /\n\tattack = "Control\+K", -- note\n/);
    assert.match(written, /\n\tmove = "M",\n/);
    assert.match(await readFile(join(keysDir, 'configuration.lua'), 'utf8'), /\t\tvalue = 1,\n/);
    await until('the override in settings.json', async () => (await settings()).hotkeys?.[':attack'] === 'Control+K');
    await until('the answer drawn', async () => (await page.textContent(attack)) === 'Control+K' && (await page.textContent('#hkState')) === '');
    await screenshot(page, 'real-hotkeys');

    // Reset: the game's own keys again, the player's file and choices gone; the grid switch stays.
    await page.click('#hkReset');
    await until('keydefaults.lua removed', async () => !(await exists(active)));
    await until('no overrides in settings.json', async () => Object.keys((await settings()).hotkeys ?? {}).length === 0);
    await until('the defaults drawn', async () => (await page.textContent(attack)) === 'A');
    assert.match(await readFile(join(keysDir, 'configuration.lua'), 'utf8'), /\t\tvalue = 1,\n/);
    assert.equal(await readFile(join(keysDir, '_keydefaults.lua'), 'utf8'), KEY_DEFAULTS);
    assert.deepEqual(P.problems, []);
  } finally {
    if (P) await P.close();
    await h.stop();
  }
});
