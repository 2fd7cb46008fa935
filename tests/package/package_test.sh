#!/usr/bin/env bash
# The Linux installer end to end: make-package builds two installers (the built program, then a stand-in
# of a newer version); the first installs into a temporary HOME, the second with --update replaces it
# silently, also in a copy elsewhere that it is given with --target (and restarts that copy); uninstall.sh
# removes only its own files again, and a second copy's uninstaller leaves the first one's menu entry alone.
# A setup killed on the way leaves a staging folder that the next setup removes. Only the stand-in is ever
# started.
#
#   package_test.sh MAKE_PACKAGE PROGRAM ICON_DIR
set -euo pipefail
make_package="$1" program="$2" icons="$3"
work="$(cd -P "$(mktemp -d)" && pwd -P)"
# A setup still held at the test's gate (below) is let go before the folder goes.
release_gate() { if [ -p "$work/gate" ]; then exec 3<>"$work/gate"; exec 3>&-; fi; }
trap 'release_gate; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_package" --program "$program" --icons "$icons" --version 1.4.7 --out "$work/out" >/dev/null
# The stand-in of the newer launcher records how it was started: its path, then its umask.
printf '#!/bin/sh\n[ -z "${VORNA_TEST_RECORD:-}" ] || printf "%%s\\n%%s\\n" "$0" "$(umask)" > "$VORNA_TEST_RECORD"\necho newer\n' \
  > "$work/newer-program"
"$make_package" --program "$work/newer-program" --icons "$icons" --version 1.4.8-rc.1 --out "$work/out" >/dev/null
first="$work/out/VornaLauncher-1.4.7-setup.sh"
second="$work/out/VornaLauncher-1.4.8-rc.1-setup.sh"
[ -x "$first" ] && [ -x "$second" ] || fail "installers missing"
head -c 2 "$first" | grep -q '#!' || fail "not a script"
"$make_package" --program "$program" --icons "$icons" --version '1.4.7;rm' --out "$work/out" 2>/dev/null && fail "unsafe version taken"

home="$work/home dir"   # a space in the path: the menu entry must quote it
mkdir -p "$home"
export HOME="$home"
unset XDG_DATA_HOME
dest="$home/.local/share/vorna-launcher"

# Under a umask that lets everyone in, what the setup makes is still the user's alone.
out="$(umask 0000 && sh "$first")"
echo "$out" | grep -q "installed in $dest" || fail "no report of the install: $out"
open_folders="$(find "$home" -mindepth 1 -type d -perm /077)"
[ -z "$open_folders" ] || fail "folders others may enter: $open_folders"
writable="$(find "$home" -mindepth 1 ! -type l -perm /022)"
[ -z "$writable" ] || fail "files others may change: $writable"
cmp -s "$program" "$dest/vorna-launcher" || fail "program not installed"
[ -x "$dest/vorna-launcher" ] && [ -x "$dest/uninstall.sh" ] || fail "program or install marker not executable"
[ -f "$dest/installer-notice.txt" ] || fail "notice missing"
entry="$home/.local/share/applications/mod.vorna.launcher.desktop"
grep -qx "Exec=\"$dest/vorna-launcher\"" "$entry" || fail "menu entry: $(cat "$entry")"
grep -qx 'Icon=vorna-launcher' "$entry" || fail "menu entry icon"
for size in 16 32 48 256; do
  [ -f "$home/.local/share/icons/hicolor/${size}x${size}/apps/vorna-launcher.png" ] || fail "icon $size missing"
done
[ "$(readlink "$home/.local/bin/vorna-launcher")" = "$dest/vorna-launcher" ] || fail "link missing"
[ -z "$(find "$dest" -maxdepth 1 -name '.vorna-launcher-setup.*')" ] || fail "staging left behind"

# An update of a copy elsewhere (as the running launcher's hand-over asks): that copy is replaced and
# restarted, with the umask the setup was started with (the setup's own files stay the user's alone); the
# default install, its menu entry and link stay as they were.
moved="$home/games/my \"launcher\" \$x"
mkdir -p "$home/games"
cp -R "$dest" "$moved"
out="$(umask 022 && VORNA_TEST_RECORD="$work/restarted" sh "$second" --update --restart --target "$moved")"
[ -z "$out" ] || fail "--update --target printed: $out"
[ "$("$moved/vorna-launcher")" = newer ] || fail "the copy given by --target was not replaced"
cmp -s "$program" "$dest/vorna-launcher" || fail "--target replaced the default install too"
grep -qx "Exec=\"$dest/vorna-launcher\"" "$entry" || fail "--target took the menu entry: $(cat "$entry")"
[ "$(readlink "$home/.local/bin/vorna-launcher")" = "$dest/vorna-launcher" ] || fail "--target took the link"
[ -z "$(find "$moved" -maxdepth 1 -name '.vorna-launcher-setup.*')" ] || fail "staging left behind in the copy"
for _ in $(seq 600); do [ "$(wc -l < "$work/restarted" 2>/dev/null)" = 2 ] && break; sleep 0.2; done
[ "$(cat "$work/restarted" 2>/dev/null)" = "$moved/vorna-launcher
0022" ] || fail "restarted (program, umask): $(cat "$work/restarted" 2>/dev/null)"

# A target that is no installation of this user's, named by an absolute path, is refused; nothing moves.
printf 'x' > "$home/not-a-folder"
for bad in "games/my \"launcher\" \$x" "$home" "$home/missing" "$home/not-a-folder" "$(printf '%s/a\nb' "$home")"; do
  sh "$second" --update --target "$bad" 2>/dev/null && fail "target taken: $bad"
done
sh "$second" --update --target 2>/dev/null && fail "--target without a folder taken"
cmp -s "$program" "$dest/vorna-launcher" || fail "a refused target changed the default install"
[ ! -e "$home/vorna-launcher" ] && [ ! -e "$home/uninstall.sh" ] || fail "a refused target was written into"
# A folder of the player's that holds a file named uninstall.sh (another game's), even beside a program
# of the launcher's name, is no installation: nothing is written into it.
games="$home/Games"
mkdir -p "$games/saves"
printf 'other game\n' > "$games/uninstall.sh"
printf 'save\n' > "$games/saves/slot1"
sh "$second" --update --target "$games" 2>/dev/null && fail "a folder with a stranger's uninstall.sh taken"
printf 'not ours\n' > "$games/vorna-launcher"
sh "$second" --update --target "$games" 2>/dev/null && fail "a folder without the notice taken"
printf 'Another Launcher\n' > "$games/installer-notice.txt"
sh "$second" --update --target "$games" 2>/dev/null && fail "a folder with another notice taken"
[ "$(cat "$games/uninstall.sh")" = "other game" ] && [ "$(cat "$games/vorna-launcher")" = "not ours" ] ||
  fail "a refused folder was written into"
[ "$(find "$games" | wc -l)" = 6 ] || fail "a refused folder changed: $(find "$games")"

# The update: silent, and the program replaced in place.
touch "$dest/settings-like-file"
out="$(sh "$second" --update)"
[ -z "$out" ] || fail "--update printed: $out"
[ "$("$dest/vorna-launcher")" = newer ] || fail "program not replaced"
[ -f "$dest/settings-like-file" ] || fail "other files must stay"
[ -f "$dest/uninstall.sh" ] || fail "install marker lost"

# A setup killed while it unpacks (SIGKILL: its own clean-up cannot run) leaves its staging folder; the
# next setup removes it, but never one of a setup that still runs, and never through a link. A stand-in
# tar reports that it was reached and waits at a gate.
real_tar="$(command -v tar)"
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$$" > "$VORNA_TEST_TAR_READY"\nread _ < "$VORNA_TEST_TAR_GATE"\nexec "%s" "$@"\n' \
  "$real_tar" > "$work/bin/tar"
chmod +x "$work/bin/tar"
mkfifo "$work/gate"
export VORNA_TEST_TAR_GATE="$work/gate"
wait_for() { for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.2; done; fail "waited in vain for $1"; }
stages() { find "$dest" -maxdepth 1 -name '.vorna-launcher-setup.*' ! -type l | wc -l; }
mkdir -p "$home/mine"
printf 'kept\n' > "$home/mine/file"
ln -s "$home/mine" "$dest/.vorna-launcher-setup.link"

VORNA_TEST_TAR_READY="$work/ready1" PATH="$work/bin:$PATH" setsid sh "$second" --update &
killed=$!
wait_for "$work/ready1"
kill -9 -- "-$killed"
wait "$killed" 2>/dev/null && fail "the killed setup reported success"
[ "$(stages)" = 1 ] || fail "the killed setup left $(stages) staging folders, not one"

VORNA_TEST_TAR_READY="$work/ready2" PATH="$work/bin:$PATH" sh "$second" --update &
running=$!
wait_for "$work/ready2"
[ "$(stages)" = 1 ] || fail "the killed setup's staging folder is left beside a running one"
sh "$second" --update &
waiting=$!
# The next setup waits for the running one (its flock is its child) and takes nothing of it meanwhile.
for _ in $(seq 600); do pgrep -P "$waiting" -x flock >/dev/null && break; sleep 0.2; done
pgrep -P "$waiting" -x flock >/dev/null || fail "the second setup does not wait for the running one"
echo go > "$work/gate"
wait "$running" || fail "the running setup failed beside the waiting one"
wait "$waiting" || fail "the waiting setup failed"
[ "$(stages)" = 0 ] || fail "staging folders left: $(ls -A "$dest")"
[ "$(cat "$home/mine/file")" = kept ] && [ -L "$dest/.vorna-launcher-setup.link" ] || fail "a link was followed"
rm "$dest/.vorna-launcher-setup.link"
[ "$("$dest/vorna-launcher")" = newer ] || fail "program not replaced by the setups after the killed one"
unset VORNA_TEST_TAR_GATE

# An unknown option changes nothing.
sh "$first" --bogus 2>/dev/null && fail "unknown option accepted"
[ "$("$dest/vorna-launcher")" = newer ] || fail "an unknown option installed"

icon_count() { find "$1/.local/share/icons" -name 'vorna-launcher.png' | wc -l; }
icon_total="$(find "$icons" -maxdepth 1 -name '*.png' | wc -l)"

# Removing the second copy takes its own folder only: the menu entry, icons and link name the first.
sh "$moved/uninstall.sh" >/dev/null || fail "uninstalling the second copy failed"
[ ! -e "$moved" ] || fail "the second copy is left: $(ls -A "$moved")"
grep -qx "Exec=\"$dest/vorna-launcher\"" "$entry" || fail "the second copy's uninstaller took the menu entry"
[ "$(icon_count "$home")" = "$icon_total" ] || fail "the second copy's uninstaller took the icons"
[ "$(readlink "$home/.local/bin/vorna-launcher")" = "$dest/vorna-launcher" ] || fail "it took the link"
[ -x "$dest/vorna-launcher" ] || fail "the second copy's uninstaller touched the first"

# The player's own file in the install folder stays, and with it the folder; all of the package goes, and
# all of the launcher's: what an older launcher's web view made in the install folder, the web view's
# cache, the icon folders the setup made. The settings and data stay where the uninstaller says.
printf 'mine\n' > "$dest/notes.txt"
mkdir -p "$dest/storage/s_x" "$dest/mediakeys/v1" "$home/.cache/vorna-launcher/WebKitCache" \
  "$home/.config/VornaLauncher/webview/storage"
printf 'page\n' > "$dest/storage/s_x/localstorage.sqlite3"
printf 'cache\n' > "$home/.cache/vorna-launcher/WebKitCache/blob"
printf '{}' > "$home/.config/VornaLauncher/settings.json"
out="$(sh "$dest/uninstall.sh")" || fail "uninstall failed"
echo "$out" | grep -q "is kept" || fail "no word of the folder kept: $out"
echo "$out" | grep -qxF "Your settings and the launcher's data stay in $home/.config/VornaLauncher" ||
  fail "no word of where the settings stay: $out"
[ "$(cd "$dest" && ls -A | sort | tr '\n' ' ')" = "notes.txt settings-like-file " ] ||
  fail "uninstall left or took: $(ls -A "$dest")"
[ ! -e "$entry" ] && [ ! -L "$home/.local/bin/vorna-launcher" ] || fail "uninstall left the menu entry or link"
[ "$(icon_count "$home")" = 0 ] || fail "uninstall left icons"
[ ! -e "$home/.local/share/icons" ] || fail "uninstall left icon folders: $(find "$home/.local/share/icons")"
[ ! -e "$home/.cache/vorna-launcher" ] || fail "uninstall left the web view's cache"
[ -f "$home/.config/VornaLauncher/settings.json" ] && [ -d "$home/.config/VornaLauncher/webview/storage" ] ||
  fail "uninstall took the settings or the launcher's data"
# Without the player's files, nothing of the install folder is left.
rm "$dest/notes.txt" "$dest/settings-like-file"
HOME="$home" sh "$first" >/dev/null
mkdir -p "$dest/storage" "$dest/mediakeys"
out="$(sh "$dest/uninstall.sh")" || fail "uninstall failed"
[ "$(echo "$out" | head -n 1)" = "Vorna Launcher was removed" ] || fail "uninstall said: $out"
[ ! -e "$dest" ] || fail "the install folder is left: $(ls -A "$dest")"

# An install folder that is a link: the real folder's files go, and the link that led there with it.
home2="$work/home2"
mkdir -p "$home2/.local/share" "$home2/elsewhere/real"
ln -s "$home2/elsewhere/real" "$home2/.local/share/vorna-launcher"
HOME="$home2" sh "$first" >/dev/null
[ -x "$home2/elsewhere/real/vorna-launcher" ] || fail "no install through a linked folder"
entry2="$home2/.local/share/applications/mod.vorna.launcher.desktop"
out="$(HOME="$home2" sh "$home2/.local/share/vorna-launcher/uninstall.sh")" || fail "uninstall through a link failed"
[ "$out" = "Vorna Launcher was removed" ] || fail "uninstall through a link said: $out"
[ ! -e "$home2/elsewhere/real" ] || fail "the real folder is left: $(ls -A "$home2/elsewhere/real")"
[ ! -L "$home2/.local/share/vorna-launcher" ] || fail "the link to the removed folder is left"
[ ! -e "$entry2" ] && [ "$(icon_count "$home2")" = 0 ] && [ ! -L "$home2/.local/bin/vorna-launcher" ] ||
  fail "uninstall through a link left the menu entry, icons or link"

# A program that cannot be removed is no success, and the menu entry stays with it (root may remove
# anything, so this needs another user).
if [ "$(id -u)" != 0 ]; then
  dest2="$home2/.local/share/vorna-launcher"
  HOME="$home2" sh "$first" >/dev/null
  chmod a-w "$dest2"
  HOME="$home2" sh "$dest2/uninstall.sh" >/dev/null 2>&1 && fail "uninstall with the program left succeeded"
  chmod u+w "$dest2"
  [ -x "$dest2/vorna-launcher" ] && [ -e "$entry2" ] || fail "a failed uninstall took the menu entry"
fi
echo "package test: 1 passed, 0 failed"
