// The key-binding editor against the fixture bridge: groups and keys as hotkeys_get answers them, changing a key
// by pressing it, conflicts before saving, save and reset with their answers and refusals, the grid switch.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeServer, settle, screenshot } from './support/browser.mjs';
import { status, hotkeyState } from './support/fixtures.mjs';

after(closeServer);

const H = '<img src=x id=pwn onerror="window.__pwned=1"><b id=bold>x</b>';

async function openEditor(fx) {
  const P = await openPage(fx);
  await P.page.click('header .tab[data-view="settings"]');
  await P.page.click('.set-tab[data-set="hotkeys"]');
  await settle(P.page);
  return P;
}

// What the list shows: group headings, section lines and rows "name=key" with their marks.
const listed = (page) => page.evaluate(() => [...document.querySelectorAll('#hkList h3, #hkList .hk-sec, #hkList .hk-row')].map((el) => {
  if (el.tagName === 'H3') return '# ' + el.textContent;
  if (el.classList.contains('hk-sec')) return '- ' + el.textContent;
  const marks = ['unsaved', 'own', 'dup'].filter((c) => el.classList.contains(c));
  return el.querySelector('.hk-name').textContent + '=' + el.querySelector('.hk-key').textContent + (marks.length ? ' [' + marks.join(',') + ']' : '');
}));
const keyButton = (name) => `.hk-row:has(.hk-name[title="${name}"]) .hk-key`;

test('the editor lists the changeable bindings by group with their keys; chips and search narrow the list', async () => {
  const P = await openEditor({ status: status(), answers: { hotkeys_get: { value: hotkeyState({ custom: true }) } } });
  const { page } = P;
  try {
    assert.deepEqual(await listed(page), [
      '# Main', '- General', 'Select all=Control+A', '- Camera', 'Camera home=Home',
      '# Space Marines', 'Attack=A', 'Move=M',
      '# Orks', 'Waaagh=Control+W',
      '# Tau', 'Cloak=C',
      '# Observer and replays', 'Camera=Space',
      '# Grid keys', '- Grid keys', 'Ability 1=Q', 'Ability 2=W', '- Second row', 'Ability 3=E', 'Build menu 2 · slot 4=V',
    ]);
    assert.equal(await page.textContent('#hkNotes'), 'Your own key bindings are in use (keydefaults.lua)');
    assert.equal(await page.evaluate(() => document.getElementById('hkGridOn').checked), false);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.hk-chip')].map((c) => c.textContent)),
      ['All', 'Main', 'Space Marines', 'Orks', 'Tau', 'Observer and replays', 'Grid keys']);
    await page.click('.hk-chip[data-g="orks"]');
    assert.deepEqual(await listed(page), ['# Orks', 'Waaagh=Control+W']);
    await page.click('.hk-chip[data-g=""]');
    await page.fill('#hkSearch', 'HOME');
    assert.deepEqual(await listed(page), ['# Main', 'Camera home=Home']);
    await page.fill('#hkSearch', 'no such key');
    assert.equal(await page.textContent('#hkList'), 'Nothing found');
    await page.fill('#hkSearch', '');
    // Nothing changed yet: Save is locked, Reset is not.
    assert.deepEqual(await page.evaluate(() => ['hkSave', 'hkReset'].map((id) => document.getElementById(id)).map(((b) => b.disabled || b.getAttribute('aria-disabled') === 'true'))), [true, false]);
    // Save says why it cannot act, on hover and when clicked.
    assert.equal(await page.getAttribute('#hkSave', 'title'), 'No key was changed.');
    await page.click('#hkSave', { force: true });
    assert.equal(await page.textContent('#toast'), 'No key was changed.');
    await screenshot(page, 'hotkeys-en');
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a key is changed by pressing it; Escape and a click elsewhere cancel; a conflict shows before saving', async () => {
  const P = await openEditor({ status: status(), answers: { hotkeys_get: { value: hotkeyState() } } });
  const { page } = P;
  try {
    await page.click(keyButton('attack'));
    assert.equal(await page.textContent(keyButton('attack')), 'Press a key…');
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent(keyButton('attack')), 'A');
    // Escape went to the editor only: the Settings view is still there.
    assert.equal(await page.evaluate(() => document.getElementById('settings').classList.contains('hidden')), false);
    await page.click(keyButton('attack'));
    await page.mouse.click(5, 300);
    assert.equal(await page.textContent(keyButton('attack')), 'A');

    const cases = [
      ['Control+Shift+KeyK', 'Control+Shift+K'], ['F5', 'F5'], ['Numpad7', 'Numpad7'], ['Alt+Digit3', 'Alt+3'],
      ['BracketLeft', 'LBracket'], ['Shift+ArrowUp', 'Shift+Up'], ['NumpadAdd', 'NumpadPlus'], ['Backquote', 'Grave'],
    ];
    for (const [press, want] of cases) {
      await page.click(keyButton('attack'));
      await page.keyboard.press(press);
      assert.equal(await page.textContent(keyButton('attack')), want, press);
    }
    // A modifier alone becomes the key when it is let go.
    await page.click(keyButton('attack'));
    await page.keyboard.down('Shift');
    assert.equal(await page.textContent(keyButton('attack')), 'Press a key…');
    await page.keyboard.up('Shift');
    assert.equal(await page.textContent(keyButton('attack')), 'Shift');
    assert.equal(await page.textContent('#hkState'), 'Unsaved changes: 1');

    // Attack on M, which Move already uses in the same group; Main's keys meet every race's.
    await page.click(keyButton('attack'));
    await page.keyboard.press('KeyM');
    await page.click(keyButton('cloak'));
    await page.keyboard.press('Control+KeyA');
    // Grid keys only meet grid keys: Q is Ability 1's, not a conflict for the observer's camera.
    await page.click(keyButton('camera'));
    await page.keyboard.press('KeyQ');
    const rows = await listed(page);
    assert.ok(rows.includes('Attack=M [unsaved,dup]'), rows.join('\n'));
    assert.ok(rows.includes('Cloak=Control+A [unsaved,dup]'), rows.join('\n'));
    assert.ok(rows.includes('Camera=Q [unsaved]'), rows.join('\n'));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.hk-dup')].map((e) => e.textContent)),
      ['M is also used by: Move', 'Control+A is also used by: Select all (Main)']);
    // Pressing the key the files hold again is no change.
    await page.click(keyButton('cloak'));
    await page.keyboard.press('KeyC');
    await page.click(keyButton('camera'));
    await page.keyboard.press('Space');
    assert.equal(await page.textContent('#hkState'), 'Unsaved changes: 1');
    assert.equal(await page.evaluate(() => ((b) => b.disabled || b.getAttribute('aria-disabled') === 'true')(document.getElementById('hkSave'))), false);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

// A key is taken by its place on the keyboard (KeyboardEvent.code), whatever the layout makes it type, and only
// under its own name: a key the game has no name for is refused with a note, the row waits on, nothing changes.
test('each key is recorded under its own name; a key the game cannot name is refused and nothing is written', async () => {
  const P = await openEditor({ status: status(), answers: { hotkeys_get: { value: hotkeyState() }, hotkeys_save: { value: hotkeyState() } } });
  const { page } = P;
  // [modifiers, code, what the key types on the layout named, the key text recorded or null for a refusal]
  const rows = [
    ['', 'KeyY', 'z', 'Y'], // the key that types 'z' on a German keyboard
    ['', 'KeyQ', 'a', 'Q'], // 'a' on a French one
    ['', 'KeyQ', 'й', 'Q'], // 'й' on a Russian one
    ['', 'KeyI', 'ı', 'I'], // the dotless i on a Turkish one
    ['', 'Digit1', '&', '1'], ['', 'Semicolon', 'ö', 'Semicolon'], ['', 'Quote', 'ä', 'Apostrophe'],
    ['', 'BracketLeft', 'ü', 'LBracket'], ['', 'Backquote', '^', 'Grave'],
    ['', 'Backslash', '#', 'Backslash'], // beside Enter ('#' on a German keyboard)
    ['', 'IntlBackslash', '<', null], // left of Z on ISO keyboards: no name of its own in the game
    ['shift', 'IntlBackslash', '>', null],
    ['', 'Enter', 'Enter', 'Enter'],
    ['', 'NumpadEnter', 'Enter', null], // not the main Enter
    ['', 'NumpadDecimal', ',', 'NumpadPeriod'], ['', 'NumpadAdd', '+', 'NumpadPlus'], ['', 'Numpad5', '5', 'Numpad5'],
    ['', 'NumpadComma', ',', 'NumpadSeparator'], ['', 'NumpadEqual', '=', null],
    ['', 'F12', 'F12', 'F12'], ['', 'F13', 'F13', null], ['', 'IntlRo', '\\', null], ['', 'IntlYen', '¥', null],
    ['', 'MetaLeft', 'Meta', null], ['', 'ContextMenu', 'ContextMenu', null], ['', 'Unidentified', 'Unidentified', null],
    ['ctrl', 'KeyY', 'z', 'Control+Y'], ['ctrl+alt', 'KeyQ', '@', 'Control+Alt+Q'],
  ];
  const press = (mods, code, key) => page.evaluate(([mods, code, key]) => {
    const o = { code, key, bubbles: true, cancelable: true, ctrlKey: mods.includes('ctrl'), shiftKey: mods.includes('shift'),
      altKey: mods.includes('alt') };
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', o));
    document.activeElement.dispatchEvent(new KeyboardEvent('keyup', o));
  }, [mods, code, key]);
  const note = () => page.evaluate(() => [...document.querySelectorAll('.hk-no')].map((e) => e.textContent));
  try {
    for (const [mods, code, key, want] of rows) {
      const what = `${mods}+${code} (${key})`;
      await page.click(keyButton('attack'));
      await press(mods, code, key);
      if (want) {
        assert.equal(await page.textContent(keyButton('attack')), want, what);
        assert.deepEqual(await note(), [], what);
        continue;
      }
      assert.equal(await page.textContent(keyButton('attack')), 'Press a key…', what);
      assert.deepEqual(await note(), ['The game cannot bind this key: choose another one.'], what);
      // Escape gives up waiting; the row keeps the key it had.
      await page.keyboard.press('Escape');
      assert.deepEqual(await note(), [], what);
    }
    // After a refusal the row still takes a key the game knows, and the note goes.
    await page.click(keyButton('move'));
    await press('', 'IntlBackslash', '<');
    await press('', 'KeyB', 'b');
    assert.equal(await page.textContent(keyButton('move')), 'B');
    assert.deepEqual(await note(), []);
    // Only the named keys are saved.
    await page.click('#hkSave');
    await settle(page);
    assert.deepEqual((await P.calls('hotkeys_save')).map((c) => c.args.changes), [{ ':attack': 'Control+Alt+Q', ':move': 'B' }]);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('save sends the changes and the grid switch in their JSON types and draws the answer; reset goes back', async () => {
  const saved = hotkeyState({ custom: true, grid: true });
  saved.bindings.find((b) => b.name === 'attack').value = 'Control+K';
  const P = await openEditor({ status: status(), answers: {
    hotkeys_get: { value: hotkeyState() },
    hotkeys_save: [{ reject: H }, { value: saved }],
    hotkeys_reset: [{ reject: 'the game is running: close it to change add-ons or update' }, { value: hotkeyState({ grid: true }) }],
  } });
  const { page } = P;
  try {
    await page.click(keyButton('attack'));
    await page.keyboard.press('Control+KeyK');
    await page.click('#hkGridOn');
    assert.equal(await page.textContent('#hkState'), 'Unsaved changes: 2');
    assert.equal(await page.textContent('#hkNotes'), 'Grid keys are on: in the game they take the place of the unit and ability keys');
    // Refused: shown as text, the changes stay.
    await page.click('#hkSave');
    await settle(page);
    assert.equal(await page.textContent('#toast'), H);
    assert.equal(await page.evaluate(() => document.getElementById('toast').className), 'toast err');
    assert.equal(await page.textContent('#hkState'), 'Unsaved changes: 2');
    await page.click('#hkSave');
    await settle(page);
    const sent = (await P.calls('hotkeys_save')).map((c) => c.args);
    assert.deepEqual(sent, [{ changes: { ':attack': 'Control+K' }, grid: true }, { changes: { ':attack': 'Control+K' }, grid: true }]);
    assert.equal(typeof sent[1].grid, 'boolean');
    assert.equal(await page.textContent('#toast'), 'Key bindings saved');
    assert.equal(await page.textContent('#hkState'), '');
    const rows = await listed(page);
    assert.ok(rows.includes('Attack=Control+K [own]'), rows.join('\n'));
    assert.equal(await page.evaluate(() => document.getElementById('hkGridOn').checked), true);
    assert.match(await page.textContent('#hkNotes'), /^Your own key bindings are in use/);
    // Only the grid switch changes: an empty change list with the switch.
    await page.click('#hkGridOn');
    await page.evaluate(() => { window.__fake.state.answers.hotkeys_save = { value: null }; });
    await page.click('#hkSave');
    await settle(page);
    assert.deepEqual((await P.calls('hotkeys_save')).at(-1).args, { changes: {}, grid: false });

    // Reset: a refusal is shown; the answer's defaults are drawn and unsaved changes go too.
    await page.click(keyButton('move'));
    await page.keyboard.press('KeyJ');
    await page.click('#hkReset');
    await settle(page);
    assert.equal(await page.textContent('#toast'), 'the game is running: close it to change add-ons or update');
    assert.ok((await listed(page)).includes('Move=J [unsaved]'));
    await page.click('#hkReset');
    await settle(page);
    assert.equal((await P.calls('hotkeys_reset')).length, 2);
    const after = await listed(page);
    assert.ok(after.includes('Attack=A') && after.includes('Move=M'), after.join('\n'));
    assert.equal(await page.textContent('#hkState'), '');
    assert.equal(await page.textContent('#hkNotes'), 'Grid keys are on: in the game they take the place of the unit and ability keys');
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
    assert.deepEqual(P.problems, []);
  } finally { await P.close(); }
});

test('a failed read shows its text in the panel, as text; hostile names and keys stay text', async () => {
  const hostile = hotkeyState();
  hostile.bindings.push({ default: H, group: 'common', name: 'x', scope: '', section: H, value: H });
  const P = await openEditor({ status: status(), answers: { hotkeys_get: [{ reject: H }, { value: hostile }] } });
  const { page } = P;
  try {
    assert.equal(await page.textContent('#hkList'), H);
    assert.equal(await page.evaluate(() => ((b) => b.disabled || b.getAttribute('aria-disabled') === 'true')(document.getElementById('hkSave'))), true);
    await page.click('.set-tab[data-set="setMain"]');
    await page.click('.set-tab[data-set="hotkeys"]');
    await settle(page);
    assert.ok((await listed(page)).includes(`X=${H}`));
    assert.ok((await listed(page)).includes(`- ${H}`));
    assert.equal(await page.evaluate(() => !!document.getElementById('pwn') || !!window.__pwned), false);
  } finally { await P.close(); }
});
