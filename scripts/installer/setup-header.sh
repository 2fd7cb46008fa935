#!/bin/sh
# Vorna Launcher @VERSION@ setup: installs the launcher for this user.
#
#   sh VornaLauncher-@VERSION@-setup.sh [--update] [--restart] [--target FOLDER]
#
# The program goes to "${XDG_DATA_HOME:-~/.local/share}/vorna-launcher", or with --target into an
# existing installation's folder (an absolute path, the user's own, holding the program, uninstall.sh
# and this package's notice), with a menu entry, its icon and a link in ~/.local/bin. An existing install is replaced file by file (a running
# launcher keeps its old program until it ends). --update replaces silently; --restart starts the
# launcher afterwards. Everything after the line __VORNA_ARCHIVE__ is a gzip-compressed tar of the
# install tree.
set -eu
# The second line names this package's version; the launcher updating itself checks it against the
# version it was offered (the signature covers it): keep that line second and in that form.
# What the setup makes is the user's alone, whatever the umask: folders 0700, files 0600 (the program
# and the uninstaller are made executable below). The launcher it starts gets back the umask the setup
# was started with: the game's files it writes follow the player's umask, as after any other start.
players_umask="$(umask)"
umask 077

update=0
restart=0
target=""
while [ $# -gt 0 ]; do
  case "$1" in
    --update) update=1 ;;
    --restart) restart=1 ;;
    --target)
      [ $# -ge 2 ] || { echo "Vorna Launcher setup: --target needs a folder" >&2; exit 2; }
      target="$2"; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "Vorna Launcher setup: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

say() { [ "$update" = 1 ] || printf '%s\n' "$*"; }

refuse() { echo "Vorna Launcher setup: $*" >&2; exit 1; }

[ -n "${HOME:-}" ] || refuse "HOME is not set"
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
dest="$data_home/vorna-launcher"
if [ -n "$target" ]; then
  # The folder of an installed launcher that updates itself (it may have been moved): only an existing
  # installation of this user's, named by an absolute path without control characters (the path goes
  # into the menu entry).
  case "$target" in
    /*) ;;
    *) refuse "the target folder is not an absolute path: $target" ;;
  esac
  case "$target" in *[[:cntrl:]]*) refuse "the target folder's name holds control characters" ;; esac
  [ -d "$target" ] && [ -O "$target" ] && [ -w "$target" ] || refuse "the target is not a folder of this user's: $target"
  # An installation holds what this package puts there: a file that happens to be called
  # uninstall.sh (another program's) does not make a folder one, and its uninstaller would later
  # remove what the package wrote into it.
  { [ -f "$target/uninstall.sh" ] && [ -f "$target/vorna-launcher" ] && [ -f "$target/installer-notice.txt" ] &&
    [ "$(head -n 1 "$target/installer-notice.txt")" = "Vorna Launcher" ]; } ||
    refuse "the target folder holds no Vorna Launcher installation: $target"
  dest="$target"
fi
mkdir -p "$data_home" "$dest"
# The folder as it is on disk, as the uninstaller finds it: a link in the way is followed.
dest="$(cd -P "$dest" && pwd -P)"

# One setup at a time in an install folder: each holds a lock on the folder while it works (the system
# lets go of it when the setup ends, killed or not). A staging folder found while holding the lock is
# then no running setup's: it was left by one that was killed (SIGKILL, a power cut), which its own
# clean-up cannot outlive, and it goes. Without flock nothing is swept: a staging folder that might be
# another setup's is never taken from it.
if command -v flock >/dev/null 2>&1 && { command exec 9<"$dest"; } 2>/dev/null; then
  rc=0
  flock -w 120 -E 75 9 || rc=$?
  [ "$rc" != 75 ] || refuse "another setup is still installing into $dest"
  if [ "$rc" = 0 ]; then
    for old in "$dest"/.vorna-launcher-setup.*; do
      # Only folders of its own making: a link of that name is not followed.
      if [ -d "$old" ] && [ ! -L "$old" ]; then rm -rf "$old" || true; fi
    done
  fi
fi

# Unpack inside the install folder (the same file system wherever it lies), then rename each file
# into place.
stage="$(mktemp -d "$dest/.vorna-launcher-setup.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
line="$(awk '/^__VORNA_ARCHIVE__$/ { print NR + 1; exit }' "$0")"
[ -n "$line" ] || refuse "the installer is damaged"
tail -n +"$line" "$0" | tar -xzf - -C "$stage" --no-same-owner --no-same-permissions
(cd "$stage" && find . -type d) | while IFS= read -r d; do mkdir -p "$dest/$d"; done
(cd "$stage" && find . ! -type d) | while IFS= read -r f; do mv -f "$stage/$f" "$dest/$f"; done
chmod 755 "$dest/vorna-launcher" "$dest/uninstall.sh"

# Menu entry and icons, found by the desktop through the XDG folders. An update of a copy in a folder
# of its own leaves a menu entry and link that name another copy alone.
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
if [ -z "$target" ] || [ ! -e "$entry" ] || grep -qxF "Exec=\"$exec_path\"" "$entry"; then
  {
    printf '[Desktop Entry]\nType=Application\nName=Vorna Launcher\n'
    printf 'Comment=Vorna Mod launcher for Dawn of War II: Retribution\n'
    printf 'Exec="%s"\nIcon=vorna-launcher\nTerminal=false\nCategories=Game;\n' "$exec_path"
  } > "$entry.tmp"
  mv -f "$entry.tmp" "$entry"
fi
mkdir -p "$HOME/.local/bin"
link="$HOME/.local/bin/vorna-launcher"
if [ -z "$target" ] || { [ ! -e "$link" ] && [ ! -L "$link" ]; } || [ "$(readlink "$link")" = "$dest/vorna-launcher" ]; then
  ln -sfn "$dest/vorna-launcher" "$link"
fi
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_home/applications" 2>/dev/null || true

say "Vorna Launcher @VERSION@ is installed in $dest"
say "Start it from the menu or with $HOME/.local/bin/vorna-launcher; remove it with $dest/uninstall.sh"

if [ "$restart" = 1 ]; then
  # The launcher must not hold the install folder's lock: its own next update would wait for it.
  exec 9<&-
  umask "$players_umask"
  if command -v setsid >/dev/null 2>&1; then
    setsid "$dest/vorna-launcher" </dev/null >/dev/null 2>&1 &
  else
    nohup "$dest/vorna-launcher" </dev/null >/dev/null 2>&1 &
  fi
fi
exit 0
