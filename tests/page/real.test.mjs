// Real mode: the page against the real native side (support/harness.mjs), skipped while no harness is built.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeServer, screenshot } from './support/browser.mjs';
import { HARNESS, startHarness, openRealPage } from './support/harness.mjs';

after(closeServer);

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
