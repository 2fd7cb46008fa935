#!/bin/sh
# Removes the Vorna Launcher installed beside this script: the program folder, its menu entry, icons
# and link. The launcher's settings and caches (~/.config/VornaLauncher) are kept. Its presence beside
# the program marks an installed launcher, which may update itself.
set -eu
dest="$(cd "$(dirname "$0")" && pwd)"
[ -x "$dest/vorna-launcher" ] || { echo "no Vorna Launcher in $dest" >&2; exit 1; }
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
rm -f "$data_home/applications/mod.vorna.launcher.desktop"
for icon in "$data_home"/icons/hicolor/*/apps/vorna-launcher.png; do
  [ -e "$icon" ] && rm -f "$icon"
done
link="$HOME/.local/bin/vorna-launcher"
if [ -L "$link" ] && [ "$(readlink "$link")" = "$dest/vorna-launcher" ]; then rm -f "$link"; fi
rm -rf "$dest"
echo "Vorna Launcher was removed"
