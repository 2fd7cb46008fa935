#!/bin/sh
# Vorna Launcher @VERSION@ setup: installs the launcher for this user.
#
#   sh VornaLauncher-@VERSION@-setup.sh [--update] [--restart]
#
# The program goes to "${XDG_DATA_HOME:-~/.local/share}/vorna-launcher", with a menu entry, its icon
# and a link in ~/.local/bin. An existing install is replaced file by file (a running launcher keeps
# its old program until it ends). --update replaces silently; --restart starts the launcher afterwards.
# Everything after the line __VORNA_ARCHIVE__ is a gzip-compressed tar of the install tree.
set -eu

update=0
restart=0
for arg in "$@"; do
  case "$arg" in
    --update) update=1 ;;
    --restart) restart=1 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "Vorna Launcher setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

say() { [ "$update" = 1 ] || printf '%s\n' "$*"; }

[ -n "${HOME:-}" ] || { echo "Vorna Launcher setup: HOME is not set" >&2; exit 1; }
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
dest="$data_home/vorna-launcher"
mkdir -p "$data_home"

# Unpack next to the install folder, then rename each file into place.
stage="$(mktemp -d "$data_home/.vorna-launcher-setup.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
line="$(awk '/^__VORNA_ARCHIVE__$/ { print NR + 1; exit }' "$0")"
[ -n "$line" ] || { echo "Vorna Launcher setup: the installer is damaged" >&2; exit 1; }
tail -n +"$line" "$0" | tar -xzf - -C "$stage" --no-same-owner --no-same-permissions
mkdir -p "$dest"
(cd "$stage" && find . -type d) | while IFS= read -r d; do mkdir -p "$dest/$d"; done
(cd "$stage" && find . ! -type d) | while IFS= read -r f; do mv -f "$stage/$f" "$dest/$f"; done
chmod 755 "$dest/vorna-launcher" "$dest/uninstall.sh"

# Menu entry and icons, found by the desktop through the XDG folders.
for png in "$dest"/icons/*.png; do
  size="$(basename "$png" .png)"
  mkdir -p "$data_home/icons/hicolor/${size}x${size}/apps"
  cp -f "$png" "$data_home/icons/hicolor/${size}x${size}/apps/vorna-launcher.png"
done
# The program's path quoted for the Exec key: '"', '`', '$' and '\' escaped, then '\' doubled for
# the key's string form.
exec_path="$(printf '%s' "$dest/vorna-launcher" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')"
mkdir -p "$data_home/applications"
entry="$data_home/applications/mod.vorna.launcher.desktop"
{
  printf '[Desktop Entry]\nType=Application\nName=Vorna Launcher\n'
  printf 'Comment=Vorna Mod launcher for Dawn of War II: Retribution\n'
  printf 'Exec="%s"\nIcon=vorna-launcher\nTerminal=false\nCategories=Game;\n' "$exec_path"
} > "$entry.tmp"
mv -f "$entry.tmp" "$entry"
mkdir -p "$HOME/.local/bin"
ln -sfn "$dest/vorna-launcher" "$HOME/.local/bin/vorna-launcher"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_home/applications" 2>/dev/null || true

say "Vorna Launcher @VERSION@ is installed in $dest"
say "Start it from the menu or with $HOME/.local/bin/vorna-launcher; remove it with $dest/uninstall.sh"

if [ "$restart" = 1 ]; then
  if command -v setsid >/dev/null 2>&1; then
    setsid "$dest/vorna-launcher" </dev/null >/dev/null 2>&1 &
  else
    nohup "$dest/vorna-launcher" </dev/null >/dev/null 2>&1 &
  fi
fi
exit 0
