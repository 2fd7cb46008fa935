#!/bin/sh
# Removes the Vorna Launcher installed beside this script: the files the installer put there (the
# program, the notice, the icons and this script), then the folder when nothing else is left in it,
# and the menu entry, icons and link when they name this copy. The launcher's settings and caches
# (~/.config/VornaLauncher) and anything else in the folder are kept. Its presence beside the program
# marks an installed launcher, which may update itself.
set -eu
# The icon files of the package (make-package fills them in).
icon_files="@ICON_FILES@"

here="$(dirname "$0")"
# The folder as named and as it is on disk: a link in the way is followed, so that the files removed
# are the real ones.
named="$(cd "$here" && pwd)"
dest="$(cd -P "$here" && pwd -P)"
[ -x "$dest/vorna-launcher" ] || { echo "no Vorna Launcher in $dest" >&2; exit 1; }
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac

# The program's path as the installer writes it into the menu entry's Exec key.
exec_line() { printf 'Exec="%s"' "$(printf '%s' "$1/vorna-launcher" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')"; }
names_this_copy() {
  grep -qxF "$(exec_line "$dest")" "$1" || grep -qxF "$(exec_line "$named")" "$1"
}

# The package's own files, and what an interrupted setup left behind.
rm -f "$dest/vorna-launcher" "$dest/installer-notice.txt" || true
for icon in $icon_files; do rm -f "$dest/icons/$icon" || true; done
rmdir "$dest/icons" 2>/dev/null || true
for stage in "$dest"/.vorna-launcher-setup.*; do
  [ -e "$stage" ] || [ -L "$stage" ] || continue
  rm -rf "$stage" || true
done
if [ -e "$dest/vorna-launcher" ]; then
  echo "Vorna Launcher could not be removed from $dest" >&2
  exit 1
fi
# The menu entry and the icons are shared by every copy: they go with the copy the entry names (or
# when there is no entry any more), never with another one.
entry="$data_home/applications/mod.vorna.launcher.desktop"
if [ ! -e "$entry" ] || names_this_copy "$entry"; then
  rm -f "$entry"
  for icon in "$data_home"/icons/hicolor/*/apps/vorna-launcher.png; do
    if [ -e "$icon" ]; then rm -f "$icon"; fi
  done
fi
link="$HOME/.local/bin/vorna-launcher"
if [ -L "$link" ]; then
  case "$(readlink "$link")" in
    "$dest/vorna-launcher" | "$named/vorna-launcher") rm -f "$link" ;;
  esac
fi

rm -f "$dest/uninstall.sh"
if rmdir "$dest" 2>/dev/null; then
  # A link that named the folder now leads nowhere.
  if [ -L "$here" ] && [ ! -e "$here" ]; then rm -f "$here"; fi
  echo "Vorna Launcher was removed"
else
  echo "Vorna Launcher was removed; $dest is kept, it holds other files"
fi
