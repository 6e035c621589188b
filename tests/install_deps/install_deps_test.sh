#!/usr/bin/env bash
# Runs scripts/install-deps with dpkg-query, dpkg, id and apt-get replaced
# by fakes: FAKE_INSTALLED names the packages that count as installed,
# FAKE_UID the user, and every apt-get call is written to a file.
set -uo pipefail
script=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
failures=0

cat >"$fake/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
# -W -f=FORMAT PKG...: one line per known package, an error for the rest.
shift 2
rc=0
for p in "$@"; do
  name=${p%%:*}; arch=amd64
  case "$p" in *:*) arch=${p#*:} ;; esac
  case "$name" in googletest) arch=all ;; esac
  if grep -qx -e "$p" -e "$name" <<<"${FAKE_INSTALLED// /$'\n'}"; then
    echo "$name:$arch install ok installed"
  else
    echo "dpkg-query: no packages found matching $p" >&2; rc=1
  fi
done
exit $rc
FAKE
cat >"$fake/dpkg" <<'FAKE'
#!/usr/bin/env bash
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) [ -n "${FAKE_I386:-}" ] && echo i386 ;;
  --add-architecture) echo "dpkg $*" >>"$FAKE_LOG" ;;
esac
exit 0
FAKE
cat >"$fake/id" <<'FAKE'
#!/usr/bin/env bash
echo "${FAKE_UID:-0}"
FAKE
cat >"$fake/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_LOG"
FAKE
chmod +x "$fake"/*

# The build group as the script itself lists it, so that adding a package
# to the group needs no edit here; the cases below fake which are installed.
build_pkgs=$(bash "$script" --list build | tr '\n' ' ')
build_pkgs=${build_pkgs% }
case " $build_pkgs " in
  *" libcli11-dev "*) ;;
  *) echo "FAIL: the build group has no libcli11-dev for the missing-package cases: $build_pkgs"; exit 1 ;;
esac

# run NAME EXPECTED_RC EXPECTED_STDERR_PATTERN EXPECTED_APT_PATTERN INSTALLED UID ARGS...
run() {
  local name=$1 want_rc=$2 want_err=$3 want_apt=$4 installed=$5 uid=$6
  shift 6
  : >"$fake/log"
  local out err rc
  out=$(PATH="$fake:$PATH" QB_INSTALL_DEPS_LOCK="$fake/lock" FAKE_LOG="$fake/log" FAKE_INSTALLED="$installed" FAKE_UID="$uid" \
    bash "$script" "$@" 2>"$fake/err")
  rc=$?
  err=$(cat "$fake/err")
  local apt
  apt=$(cat "$fake/log")
  if [ "$rc" -ne "$want_rc" ]; then
    echo "FAIL $name: exit $rc, expected $want_rc (stderr: $err)"; failures=$((failures + 1)); return
  fi
  # Whole-text matches: a pattern of several lines must match them all.
  if ! [[ $err =~ $want_err ]]; then
    echo "FAIL $name: stderr '$err' does not match '$want_err'"; failures=$((failures + 1)); return
  fi
  if ! [[ $apt =~ $want_apt ]]; then
    echo "FAIL $name: apt calls '$apt' do not match '$want_apt'"; failures=$((failures + 1)); return
  fi
  LAST_OUT=$out
  echo "ok $name"
}

# Everything present: no apt call at all, for any group, as root or not.
run all-present 0 '^$' '^$' "$build_pkgs" 0 build
run all-present-user 0 '^$' '^$' "$build_pkgs" 1000 build
# Missing, as root: one update and one install of exactly the missing ones.
run root-installs 0 '^$' '^apt-get update -q
apt-get install -y -q --no-install-recommends libcli11-dev$' \
  "${build_pkgs/libcli11-dev/}" 0 build
# Missing, not root: the one apt-get line, nothing installed, exit 1.
run user-missing 1 'run as root: apt-get update && apt-get install -y libcli11-dev$' '^$' \
  "${build_pkgs/libcli11-dev/}" 1000 build
# An optional group that cannot be installed: one notice, exit 3.
run optional-skip 3 '^install-deps: skipping the Windows suites: missing .*wine32:i386' '^$' \
  "$build_pkgs" 1000 --optional windows
[ "$(wc -l <"$fake/err")" -eq 1 ] || { echo "FAIL optional-skip: not one line"; failures=$((failures + 1)); }
# An i386 package needs the architecture added first (root) or named in the line.
run i386-root 0 '' '^dpkg --add-architecture i386' "$build_pkgs" 0 windows
run i386-user 1 'dpkg --add-architecture i386 && apt-get update' '^$' "$build_pkgs" 1000 windows
# --list prints without asking dpkg, one package a line, duplicates once.
run list 0 '^$' '^$' "" 1000 --list build build
# A group named twice lists its packages once, one a line.
[ "$LAST_OUT" = "$(tr ' ' '\n' <<<"$build_pkgs")" ] && ! grep -q '^$' <<<"$LAST_OUT" ||
  { echo "FAIL list: got $LAST_OUT"; failures=$((failures + 1)); }
run unknown-group 2 "unknown group 'nope'" '^$' "" 0 nope

if [ "$failures" -ne 0 ]; then
  echo "install-deps: $failures case(s) failed"
  exit 1
fi
echo "install-deps: all cases passed"
