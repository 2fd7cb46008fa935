// Refusals shown unchanged for 4.5 s; typing in the mirror field survives a redraw.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle } from './support/browser.mjs';
import { status } from './support/fixtures.mjs';

after(closeServer);

const toastShown = (page) => page.evaluate(() => !document.getElementById('toast').classList.contains('hidden'));

test('a refusal of the player\'s own action shows unchanged for 4.5 s; a newer toast restarts the time', async () => {
  const refusal = 'the game is running: close it to change add-ons or update';
  const P = await openPage({ status: status({ installed_version: '', installed_channel: '' }), answers: { switch_to: { reject: refusal } } });
  const { page } = P;
  try {
    assert.equal(await toastShown(page), false);
    await page.click('#play');
    await settle(page);
    assert.equal(await page.textContent('#toast'), refusal);
    assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast err');
    await page.clock.runFor(4400);
    assert.equal(await toastShown(page), true);
    await page.clock.runFor(100);
    assert.equal(await toastShown(page), false);
    // Nothing else happened: still not busy, Install still offered.
    assert.equal(await page.textContent('#play'), 'Install Vorna');

    await page.evaluate(() => toast('one', true));
    await page.clock.runFor(3000);
    await page.evaluate(() => toast('two', false));
    assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast');
    await page.clock.runFor(3000);
    assert.equal(await toastShown(page), true);
    assert.equal(await page.textContent('#toast'), 'two');
    await page.clock.runFor(1500);
    assert.equal(await toastShown(page), false);
  } finally { await P.close(); }
});

test('the page\'s automatic calls ignore their refusals', async () => {
  const P = await openPage({ status: status(), answers: { set_tray_labels: { reject: 'no tray' } } });
  try {
    assert.equal(await toastShown(P.page), false);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('text typed into the extra-mirror field is not wiped by a redraw while the field has focus', async () => {
  const P = await openPage({ status: status({ extra_mirror: 'https://saved.test/' }) });
  const { page } = P;
  try {
    await page.click('header .tab[data-view="settings"]');
    await page.click('.set-tab[data-set="setNet"]');
    assert.equal(await page.inputValue('#mirror'), 'https://saved.test/');
    assert.equal(await page.textContent('#mirrorInfo'), '3 mirror(s) configured');
    await page.fill('#mirror', 'https://typed.test/');
    await P.emit('news', null);  // a status read and full redraw
    await P.emit('game_running', true);
    await settle(page);
    assert.equal(await page.inputValue('#mirror'), 'https://typed.test/');
    // Without focus the field follows the status again.
    await page.click('#mirrorInfo');
    await page.evaluate(() => document.getElementById('mirror').blur());
    await page.evaluate(() => reload());
    assert.equal(await page.inputValue('#mirror'), 'https://saved.test/');
  } finally { await P.close(); }
});
