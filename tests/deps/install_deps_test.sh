#!/usr/bin/env bash
# scripts/install-deps on a machine without npm, with apt, dpkg-query and npm replaced by stand-ins that
# only write down how they were called: nothing is installed for real. The script runs with a PATH that
# holds the stand-ins and a few basic tools only, so that the machine's own npm stays out of sight.
#
#   install_deps_test.sh INSTALL_DEPS
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
bash="$(command -v bash)"

bin="$work/bin"
mkdir -p "$bin"
for tool in id dirname chmod rm cat grep; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
# Every package asked for is installed unless named in FAKE_MISSING (which dpkg leaves out of its answer).
cat > "$bin/dpkg-query" <<'SH'
#!/bin/sh
shift 2
status=0
for p in "$@"; do
  case " $FAKE_MISSING " in *" $p "*) echo "dpkg-query: no packages found matching $p" >&2; status=1 ;;
    *) echo "$p install ok installed" ;; esac
done
exit $status
SH
# Fails an install that asks for nodejs when FAKE_NO_NODE is set, every install when FAKE_NO_APT is; an
# install of npm brings an npm.
cat > "$bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >> "$FAKE_LOG"
[ "$1" = install ] || exit 0
[ -n "$FAKE_NO_APT" ] && exit 100
case " $* " in *" nodejs "*) [ -n "$FAKE_NO_NODE" ] && exit 100 ;; esac
case " $* " in *" npm "*) printf '#!/bin/sh\necho "npm $*" >> "$FAKE_LOG"\n[ -z "$FAKE_NPM_FAILS" ]\n' > "$FAKE_BIN/npm"; chmod +x "$FAKE_BIN/npm" ;; esac
exit 0
SH
# The machine's locales are FAKE_LOCALES (German among them unless set otherwise); localedef only writes
# down the locale it was asked to make, and fails when FAKE_NO_LOCALEDEF is set.
cat > "$bin/locale" <<'SH'
#!/bin/sh
[ "$1" = -a ] && for l in ${FAKE_LOCALES:-C C.utf8 POSIX de_DE.utf8}; do echo "$l"; done
SH
cat > "$bin/localedef" <<'SH'
#!/bin/sh
echo "localedef $*" >> "$FAKE_LOG"
[ -z "$FAKE_NO_LOCALEDEF" ]
SH
printf '#!/bin/sh\nexec "$@"\n' > "$bin/sudo"
chmod +x "$bin/dpkg-query" "$bin/apt-get" "$bin/locale" "$bin/localedef" "$bin/sudo"

# A copy of the script in a checkout of its own, with a package lock and no node_modules yet.
repo="$work/repo"
mkdir -p "$repo/scripts"
cp "$script" "$repo/scripts/install-deps"
echo '{}' > "$repo/package.json"
echo '{}' > "$repo/package-lock.json"

# run NAME EXPECTED_STATUS EXPECTED_LOG [ARGS...]: with npm (FAKE_HAS_NPM=1) or without; the log of the
# stand-ins' calls must equal EXPECTED_LOG (lines joined with "|", the long package list cut).
run() {
  local name="$1" want_status="$2" want_log="$3"
  shift 3
  rm -f "$bin/npm" "$work/log" "$work/err"
  touch "$work/log"
  [ -z "${FAKE_HAS_NPM:-}" ] || printf '#!/bin/sh\necho "npm $*" >> "$FAKE_LOG"\n[ -z "$FAKE_NPM_FAILS" ]\n' > "$bin/npm"
  [ ! -f "$bin/npm" ] || chmod +x "$bin/npm"
  local status=0
  env -i PATH="$bin" HOME="$work" FAKE_LOG="$work/log" FAKE_BIN="$bin" FAKE_MISSING="${FAKE_MISSING:-}" \
    FAKE_NO_NODE="${FAKE_NO_NODE:-}" FAKE_NO_APT="${FAKE_NO_APT:-}" FAKE_NPM_FAILS="${FAKE_NPM_FAILS:-}" \
    FAKE_LOCALES="${FAKE_LOCALES:-}" FAKE_NO_LOCALEDEF="${FAKE_NO_LOCALEDEF:-}" \
    "$bash" "$repo/scripts/install-deps" "$@" > "$work/out" 2> "$work/err" || status=$?
  local log
  log="$(sed -e 's/--no-install-recommends .* nodejs npm$/--no-install-recommends … nodejs npm/' "$work/log" | paste -sd '|')"
  [ "$status" = "$want_status" ] || fail "$name: status $status, wanted $want_status; stderr: $(cat "$work/err")"
  [ "$log" = "$want_log" ] || fail "$name: calls '$log', wanted '$want_log'"
}

npm_ci='npm ci --no-audit --no-fund --loglevel=error'
node_install='apt-get install -y -qq --no-install-recommends nodejs npm'

FAKE_HAS_NPM=1 run "npm present" 0 "$npm_ci"
FAKE_HAS_NPM=1 FAKE_NO_NODE=1 run "npm present, apt unusable" 0 "$npm_ci" --require-npm
run "npm installed" 0 "apt-get update -qq|$node_install|$npm_ci"
run "npm installed for the tests" 0 "apt-get update -qq|$node_install|$npm_ci" --require-npm
# Another package missing as well: one update, the packages first, Node.js in an install of its own.
FAKE_MISSING="cmake zsync" run "with other packages" 0 \
  "apt-get update -qq|apt-get install -y -qq --no-install-recommends cmake zsync|$node_install|$npm_ci"

# The install of Node.js fails: building and running go on, the tests stop with a clear message.
FAKE_NO_NODE=1 run "no Node.js" 0 "apt-get update -qq|$node_install"
grep -q 'could not be installed; the launcher builds and runs without it' "$work/err" || fail "no Node.js: $(cat "$work/err")"
FAKE_NO_NODE=1 run "no Node.js for the tests" 1 "apt-get update -qq|$node_install" --require-npm
grep -q 'Node.js with npm is needed for the page tests' "$work/err" || fail "no Node.js for the tests: $(cat "$work/err")"
FAKE_MISSING="cmake" FAKE_NO_NODE=1 run "packages and no Node.js" 0 \
  "apt-get update -qq|apt-get install -y -qq --no-install-recommends cmake|$node_install"
# A build package that cannot be had still stops every use.
FAKE_HAS_NPM=1 FAKE_MISSING="cmake" FAKE_NO_APT=1 run "a package cannot be had" 100 \
  "apt-get update -qq|apt-get install -y -qq --no-install-recommends cmake"

# npm is there but its packages cannot be fetched (no registry).
FAKE_HAS_NPM=1 FAKE_NPM_FAILS=1 run "npm ci fails" 0 "$npm_ci"
grep -q 'the npm packages could not be installed' "$work/err" || fail "npm ci fails: $(cat "$work/err")"
FAKE_HAS_NPM=1 FAKE_NPM_FAILS=1 run "npm ci fails for the tests" 1 "$npm_ci" --require-npm

# The German locale of the tests under a player's locale: made for the tests when missing, never for building
# and running; one that cannot be made stops nothing.
make_german='localedef -i de_DE -f UTF-8 de_DE.UTF-8'
FAKE_HAS_NPM=1 FAKE_LOCALES="C C.utf8 POSIX" run "German locale made" 0 "$make_german|$npm_ci" --require-npm
FAKE_HAS_NPM=1 FAKE_LOCALES="C POSIX" run "no German locale for building" 0 "$npm_ci"
FAKE_HAS_NPM=1 FAKE_LOCALES="C de_DE.UTF-8" run "German locale there" 0 "$npm_ci" --require-npm
FAKE_HAS_NPM=1 FAKE_LOCALES="C" FAKE_NO_LOCALEDEF=1 run "German locale cannot be made" 0 "$make_german|$npm_ci" \
  --require-npm
grep -q 'de_DE.UTF-8 could not be made; the tests under it skip' "$work/err" ||
  fail "German locale cannot be made: $(cat "$work/err")"

run "unknown option" 2 "" --tests
echo "install-deps: all cases passed"
