#!/usr/bin/env bash
# The Linux installer end to end: make-package builds two installers (the built program, then a stand-in
# of a newer version); the first installs into a temporary HOME, the second with --update replaces it
# silently, also in a copy elsewhere that it is given with --target (and restarts that copy); uninstall.sh
# removes it again. Only the stand-in is ever started.
#
#   package_test.sh MAKE_PACKAGE PROGRAM ICON_DIR
set -euo pipefail
make_package="$1" program="$2" icons="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_package" --program "$program" --icons "$icons" --version 1.4.7 --out "$work/out" >/dev/null
printf '#!/bin/sh\n[ -z "${VORNA_TEST_RECORD:-}" ] || echo "$0" > "$VORNA_TEST_RECORD"\necho newer\n' > "$work/newer-program"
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

out="$(sh "$first")"
echo "$out" | grep -q "installed in $dest" || fail "no report of the install: $out"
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
# restarted; the default install, its menu entry and link stay as they were.
moved="$home/games/my \"launcher\" \$x"
mkdir -p "$home/games"
cp -R "$dest" "$moved"
out="$(VORNA_TEST_RECORD="$work/restarted" sh "$second" --update --restart --target "$moved")"
[ -z "$out" ] || fail "--update --target printed: $out"
[ "$("$moved/vorna-launcher")" = newer ] || fail "the copy given by --target was not replaced"
cmp -s "$program" "$dest/vorna-launcher" || fail "--target replaced the default install too"
grep -qx "Exec=\"$dest/vorna-launcher\"" "$entry" || fail "--target took the menu entry: $(cat "$entry")"
[ "$(readlink "$home/.local/bin/vorna-launcher")" = "$dest/vorna-launcher" ] || fail "--target took the link"
[ -z "$(find "$moved" -maxdepth 1 -name '.vorna-launcher-setup.*')" ] || fail "staging left behind in the copy"
for _ in $(seq 600); do [ -s "$work/restarted" ] && break; sleep 0.2; done
[ "$(cat "$work/restarted" 2>/dev/null)" = "$moved/vorna-launcher" ] || fail "restarted: $(cat "$work/restarted" 2>/dev/null)"

# A target that is no installation of this user's, named by an absolute path, is refused; nothing moves.
printf 'x' > "$home/not-a-folder"
for bad in "games/my \"launcher\" \$x" "$home" "$home/missing" "$home/not-a-folder" "$(printf '%s/a\nb' "$home")"; do
  sh "$second" --update --target "$bad" 2>/dev/null && fail "target taken: $bad"
done
sh "$second" --update --target 2>/dev/null && fail "--target without a folder taken"
cmp -s "$program" "$dest/vorna-launcher" || fail "a refused target changed the default install"
[ ! -e "$home/vorna-launcher" ] && [ ! -e "$home/uninstall.sh" ] || fail "a refused target was written into"

# The update: silent, and the program replaced in place.
touch "$dest/settings-like-file"
out="$(sh "$second" --update)"
[ -z "$out" ] || fail "--update printed: $out"
[ "$("$dest/vorna-launcher")" = newer ] || fail "program not replaced"
[ -f "$dest/settings-like-file" ] || fail "other files must stay"
[ -f "$dest/uninstall.sh" ] || fail "install marker lost"

# An unknown option changes nothing.
sh "$first" --bogus 2>/dev/null && fail "unknown option accepted"
[ "$("$dest/vorna-launcher")" = newer ] || fail "an unknown option installed"

sh "$dest/uninstall.sh" >/dev/null
[ ! -e "$dest" ] && [ ! -e "$entry" ] && [ ! -L "$home/.local/bin/vorna-launcher" ] || fail "uninstall left files"
[ -z "$(find "$home/.local/share/icons" -name 'vorna-launcher.png')" ] || fail "uninstall left icons"
echo "package test: 1 passed, 0 failed"
