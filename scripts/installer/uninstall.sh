#!/bin/sh
# Removes the Vorna Launcher installed beside this script: the files the installer put there (the
# program, the notice, the icons and this script), what older launchers' web views kept there, then the
# folder when nothing else is left in it; the menu entry, icons (and the icon folders left empty) and
# link when they name this copy; and the web view's cache. The player's settings and the launcher's
# data (~/.config/VornaLauncher) and anything else in the folder are kept, and said so. Its presence
# beside the program marks an installed launcher, which may update itself.
set -eu
# The icon files of the package (make-package fills them in).
icon_files="@ICON_FILES@"
# What the web views of earlier launchers made in the install folder (a launcher moves them to its data
# folder at its first start; a copy removed before that start leaves them here).
old_web_view="@OLD_WEB_VIEW_ENTRIES@"

here="$(dirname "$0")"
# The folder as named and as it is on disk: a link in the way is followed, so that the files removed
# are the real ones.
named="$(cd "$here" && pwd)"
dest="$(cd -P "$here" && pwd -P)"
[ -x "$dest/vorna-launcher" ] || { echo "no Vorna Launcher in $dest" >&2; exit 1; }
# An XDG folder is taken only when it is an absolute path, as the launcher and the setup take it.
xdg() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s' "$HOME/$2" ;; esac; }
data_home="$(xdg "${XDG_DATA_HOME:-}" .local/share)"
config_home="$(xdg "${XDG_CONFIG_HOME:-}" .config)"
cache_home="$(xdg "${XDG_CACHE_HOME:-}" .cache)"

# The program's path as the installer writes it into the menu entry's Exec key.
exec_line() { printf 'Exec="%s"' "$(printf '%s' "$1/vorna-launcher" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')"; }
names_this_copy() {
  grep -qxF "$(exec_line "$dest")" "$1" || grep -qxF "$(exec_line "$named")" "$1"
}
# A real folder of the launcher's own (never what a link leads to) goes whole.
remove_folder() { if [ -d "$1" ] && [ ! -L "$1" ]; then rm -rf "$1" || true; fi; }

# The package's own files, and what an interrupted setup and older web views left behind.
rm -f "$dest/vorna-launcher" "$dest/installer-notice.txt" || true
for icon in $icon_files; do rm -f "$dest/icons/$icon" || true; done
rmdir "$dest/icons" 2>/dev/null || true
for stage in "$dest"/.vorna-launcher-setup.*; do
  [ -e "$stage" ] || [ -L "$stage" ] || continue
  rm -rf "$stage" || true
done
for entry in $old_web_view; do remove_folder "$dest/$entry"; done
if [ -e "$dest/vorna-launcher" ]; then
  echo "Vorna Launcher could not be removed from $dest" >&2
  exit 1
fi
# The menu entry and the icons are shared by every copy: they go with the copy the entry names (or
# when there is no entry any more), never with another one. The icon folders the setup made go when
# nothing else is left in them.
entry="$data_home/applications/mod.vorna.launcher.desktop"
if [ ! -e "$entry" ] || names_this_copy "$entry"; then
  rm -f "$entry"
  for icon in "$data_home"/icons/hicolor/*/apps/vorna-launcher.png; do
    if [ -e "$icon" ]; then rm -f "$icon"; fi
  done
  for icon in $icon_files; do
    size="$(basename "$icon" .png)"
    rmdir "$data_home/icons/hicolor/${size}x${size}/apps" "$data_home/icons/hicolor/${size}x${size}" 2>/dev/null || true
  done
  rmdir "$data_home/icons/hicolor" "$data_home/icons" 2>/dev/null || true
fi
link="$HOME/.local/bin/vorna-launcher"
if [ -L "$link" ]; then
  case "$(readlink "$link")" in
    "$dest/vorna-launcher" | "$named/vorna-launcher") rm -f "$link" ;;
  esac
fi
# The web view's cache is the launcher's alone, rebuilt whenever it is missing.
remove_folder "$cache_home/vorna-launcher"

rm -f "$dest/uninstall.sh"
if rmdir "$dest" 2>/dev/null; then
  # A link that named the folder now leads nowhere.
  if [ -L "$here" ] && [ ! -e "$here" ]; then rm -f "$here"; fi
  echo "Vorna Launcher was removed"
else
  echo "Vorna Launcher was removed; $dest is kept, it holds other files"
fi
if [ -d "$config_home/VornaLauncher" ]; then
  echo "Your settings and the launcher's data stay in $config_home/VornaLauncher"
fi
