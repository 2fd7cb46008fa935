// Copies the page's TrueType fonts from the npm packages (SIL Open Font License) into ui/fonts/ under the
// names fonts.css asks for, together with their licence. Run by `npm run fonts`; the copies are committed
// so that the launcher's build needs no npm step.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const pkg = (p) => join(root, 'node_modules', '@expo-google-fonts', p);
const out = join(root, 'ui', 'fonts');

const FONTS = [
  ['cinzel', '700Bold/Cinzel_700Bold.ttf', 'cinzel-700.ttf'],
  ['cinzel', '900Black/Cinzel_900Black.ttf', 'cinzel-900.ttf'],
  ['spectral', '400Regular/Spectral_400Regular.ttf', 'spectral-400.ttf'],
  ['spectral', '600SemiBold/Spectral_600SemiBold.ttf', 'spectral-600.ttf'],
  // Cinzel has no Cyrillic: Russian headings fall back to Cormorant (same engraved-serif feel).
  ['cormorant', '700Bold/Cormorant_700Bold.ttf', 'cormorant-700.ttf'],
];

mkdirSync(out, { recursive: true });
let licence = 'Fonts in this folder, each under the SIL Open Font License 1.1 (text below per family).\n' +
  'Copied unchanged from the npm packages @expo-google-fonts/{cinzel,spectral,cormorant}.\n';
const seen = new Set();
for (const [family, src, dst] of FONTS) {
  copyFileSync(join(pkg(family), src), join(out, dst));
  if (!seen.has(family)) {
    seen.add(family);
    licence += `\n==== ${family} ====\n` + readFileSync(join(pkg(family), 'LICENSE_FONT'), 'utf8');
  }
}
writeFileSync(join(out, 'OFL.txt'), licence);
console.log(`copied ${FONTS.length} fonts into ${out}`);
