// Copies the page's TrueType fonts from the npm packages (SIL Open Font License) into ui/fonts/ under the
// names fonts.css asks for, together with their licence. Run by `npm run fonts`; the copies are committed
// so that the launcher's build needs no npm step.
//
// Each face is cut down to what the page can draw with it: every character stays, with its hinting, its
// names and the layout features a web view applies on its own (kerning, standard ligatures, marks …); the
// glyphs that only optional features reach (small capitals, stylistic sets, old-style figures …) go, since
// the page asks for none. The web view reads each preloaded face on its main thread while the page starts,
// and that cost follows the size of the file (the four faces: ~680 KB before, ~400 KB after). Cormorant
// only draws the Cyrillic of the headings (its unicode-range in fonts.css) and keeps only that.
// The cutting needs fontTools (Debian: python3-fonttools).
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const pkg = (p) => join(root, 'node_modules', '@expo-google-fonts', p);
const out = join(root, 'ui', 'fonts');

const ALL = '*';
const CYRILLIC = 'U+0400-04FF,U+2116'; // fonts.css: the Cyrillic faces of the heading family
const FONTS = [
  ['cinzel', '700Bold/Cinzel_700Bold.ttf', 'cinzel-700.ttf', ALL],
  ['cinzel', '900Black/Cinzel_900Black.ttf', 'cinzel-900.ttf', ALL],
  ['spectral', '400Regular/Spectral_400Regular.ttf', 'spectral-400.ttf', ALL],
  ['spectral', '600SemiBold/Spectral_600SemiBold.ttf', 'spectral-600.ttf', ALL],
  // Cinzel has no Cyrillic: Russian headings fall back to Cormorant (same engraved-serif feel).
  ['cormorant', '700Bold/Cormorant_700Bold.ttf', 'cormorant-700.ttf', CYRILLIC],
];

// The first Python that has fontTools (a user's own Python may come before the system's on PATH).
function python() {
  for (const exe of ['python3', '/usr/bin/python3']) {
    try {
      execFileSync(exe, ['-c', 'import fontTools.subset'], { stdio: 'ignore' });
      return exe;
    } catch { /* try the next */ }
  }
  throw new Error('fontTools is missing: apt install python3-fonttools');
}

const py = python();
mkdirSync(out, { recursive: true });
let licence = 'Fonts in this folder, each under the SIL Open Font License 1.1 (text below per family).\n' +
  'From the npm packages @expo-google-fonts/{cinzel,spectral,cormorant}, cut down by scripts/copy-fonts.mjs\n' +
  '(glyphs reached only by optional layout features removed; Cormorant to its Cyrillic).\n';
const seen = new Set();
for (const [family, src, dst, chars] of FONTS) {
  execFileSync(py, ['-m', 'fontTools.subset', join(pkg(family), src), `--unicodes=${chars}`,
    '--hinting', '--name-IDs=*', '--name-languages=*', '--name-legacy', '--notdef-outline',
    `--output-file=${join(out, dst)}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (!seen.has(family)) {
    seen.add(family);
    licence += `\n==== ${family} ====\n` + readFileSync(join(pkg(family), 'LICENSE_FONT'), 'utf8');
  }
}
writeFileSync(join(out, 'OFL.txt'), licence);
console.log(`wrote ${FONTS.length} fonts into ${out}`);
