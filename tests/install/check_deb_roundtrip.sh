#!/bin/sh
# dpkg -i of the three Debian packages, a look at what they put in place,
# then dpkg -P: the machine must be as it was before. Whatever fails on the
# way, the packages are purged and the group they made is taken away again
# before the result is reported.
#
#   check_deb_roundtrip.sh DEB_FOLDER SOURCE_TREE     (as root)
set -u
debs=$1
source=$2
packages="quillbeam-tools libquillbeam-dil-dev libquillbeam-dil2"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# What the packages may touch, as text: their files and folders, their dpkg
# state, the group, the loader's cache and the group database.
snapshot() {
  for deb in "$debs"/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | while read -r path; do
      [ -n "$path" ] && [ -e "$path" ] && echo "exists: $path"
    done
  done | sort -u
  for p in $packages; do
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$p" 2>/dev/null | grep -v '^un' || true
  done
  echo "group: $(getent group quillbeam || true)"
  echo "state folder: $(ls -d /var/lib/quillbeam-tools 2>/dev/null || true)"
  ldconfig -p | grep quillbeam || true
  sha256sum /etc/group /etc/gshadow 2>/dev/null
}

purge() {
  dpkg -P $packages >"$work/purge.log" 2>&1
}

work=$(mktemp -d)
# One run at a time on this machine, and never beside install-deps' apt-get.
exec 9>/var/lock/quillbeam-install-deps.lock
flock -w 900 9 || { echo "FAIL: the package lock stayed taken"; exit 1; }

for p in $packages; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -qv '^un'; then
    echo "SKIP: $p is installed on this machine; the round trip would remove it"
    exit 0
  fi
done

snapshot >"$work/before"
cleanup() {
  purge || true
  if ! grep -q '^group: quillbeam' "$work/before" && getent group quillbeam >/dev/null; then
    groupdel quillbeam # a failed purge must not leave the group behind
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! dpkg -i "$debs"/*.deb >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "dpkg -i"
  exit 1
fi

# The tool runs against the installed library, found by the loader.
out=$(/usr/bin/quillbeam --sim --no-log info 2>&1) || fail "quillbeam --sim info: $out"
echo "$out" | grep -q "version: " || fail "the installed tool's info: $out"
# The group the udev rule names, made as a system group.
gid=$(getent group quillbeam | cut -d: -f3)
[ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "no system group quillbeam (gid '$gid')"
rule=$(ls /usr/lib/udev/rules.d/*quillbeam*.rules 2>/dev/null)
[ -n "$rule" ] && grep -q 'GROUP="quillbeam"' "$rule" || fail "no udev rule for group quillbeam"
helper=$(sed -n 's/.*PROGRAM="\([^ ]*\) .*/\1/p' "$rule")
[ -x "$helper" ] || fail "the rule's helper $helper is not installed"
# Documents where Debian keeps them, a license in each package's folder.
for p in $packages; do
  [ -s "/usr/share/doc/$p/copyright" ] || fail "no /usr/share/doc/$p/copyright"
done
[ -s /usr/share/doc/libquillbeam-dil-dev/api.md ] || fail "no api.md"
[ -s /usr/share/doc/libquillbeam-dil-dev/examples/read_settings.c ] || fail "no examples"
[ -s /usr/share/doc/libquillbeam-dil2/real-boards.md ] || fail "no real-boards.md"
gzip -t /usr/share/man/man1/quillbeam.1.gz || fail "the manual page is not compressed"
[ -s /usr/share/bash-completion/completions/quillbeam ] || fail "no bash completion"
# The Python package finds the installed library through ctypes' own lookup.
if [ -x /usr/bin/python3 ]; then
  out=$(cd / && env -u QUILLBEAM_DIL_LIBRARY PYTHONPATH="$source/python" QUILLBEAM_DIL_LOG_FILE=/dev/null \
    /usr/bin/python3 -B -m quillbeam --sim 2>&1) || fail "python3 -m quillbeam --sim: $out"
  echo "$out" | head -1 | grep -q "^library: libquillbeam_dil.so" || fail "python found another library: $out"
fi

if ! purge; then
  cat "$work/purge.log"
  fail "dpkg -P"
fi
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
  fail "dpkg -P left the machine changed (above: before, after)"
fi

[ "$failures" -eq 0 ] && echo "ok: dpkg -i and dpkg -P of $packages"
[ "$failures" -eq 0 ]
