#!/usr/bin/env bash
# QEMU with the QUILLBEAM board (quillbeam-board.c), built once from Debian's
# own source package of the QEMU that Debian ships, for x86_64 only and with
# every feature and device not needed turned off.
#
#   build-qemu.sh BUILD_DIR
#
# Prints the path of the qemu-system-x86_64 to use on its last line. The
# binary is kept in the user's cache ($XDG_CACHE_HOME or ~/.cache, folder
# quillbeam-qemu), keyed on the source package's version and a hash of the
# device and this script, so a later run with the same key builds nothing.
# The package lists and the source live in BUILD_DIR; the machine's apt
# configuration is only read, never changed. QB_QEMU_JOBS sets the build's
# parallelism (default: the number of cores).
set -euo pipefail

work=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
# Debian's meson and python3, whatever python3 comes first on PATH.
export PATH=/usr/bin:/bin:/usr/sbin:/sbin:$PATH

say() { echo "build-qemu: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# The version of the QEMU source behind Debian's qemu-system-data (an
# architecture-independent package, so its version is the source's).
version=$(apt-cache policy qemu-system-data 2>/dev/null | awk '/Candidate:/ {print $2}')
[ -n "$version" ] && [ "$version" != "(none)" ] ||
  die "apt-cache knows no qemu-system-data (apt-get update first)"
hash=$(cat "$here/quillbeam-board.c" "$0" | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillbeam-qemu/${version//[:+~]/_}-$hash
if [ -x "$cache/qemu-system-x86_64" ]; then
  say "cached $cache/qemu-system-x86_64"
  echo "$cache/qemu-system-x86_64"
  exit 0
fi
start=$(date +%s)

# ---- the source package, through a deb-src entry of our own ------------------
apt_dir=$work/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# The machine's Debian entries, as source entries.
: >"$apt_dir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
fi
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -qi 'debian' "$f" || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -qi 'debian' "$f" || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
done
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
say "fetching the source lists"
apt-get "${apt_opts[@]}" update -q >"$work/apt-update.log" 2>&1 ||
  die "apt-get update of the source lists failed ($work/apt-update.log)"

src=$work/source
rm -rf "$src"
mkdir -p "$src"
say "fetching the source of qemu $version"
(cd "$src" && apt-get "${apt_opts[@]}" source -q "qemu=$version") >"$work/apt-source.log" 2>&1 ||
  die "apt-get source qemu=$version failed ($work/apt-source.log)"
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -1)
[ -n "$tree" ] || die "no source tree unpacked in $src"

# ---- the patch step: the board's file, its build rule and its switch -----------
cp "$here/quillbeam-board.c" "$tree/hw/misc/quillbeam-board.c"
cat >>"$tree/hw/misc/Kconfig" <<'EOF'

config QUILLBEAM_BOARD
    bool
    depends on PCI
EOF
echo "softmmu_ss.add(when: 'CONFIG_QUILLBEAM_BOARD', if_true: files('quillbeam-board.c'))" \
  >>"$tree/hw/misc/meson.build"
# The machine and devices the guest runs need: q35 with its IOMMU, PCI and
# PCI Express bridges for the topologies, the serial console, the board.
cat >"$tree/configs/devices/x86_64-softmmu/quillbeam.mak" <<'EOF'
CONFIG_Q35=y
CONFIG_VTD=y
CONFIG_PCIE_PORT=y
CONFIG_SERIAL_ISA=y
CONFIG_QUILLBEAM_BOARD=y
EOF

# ---- configure and build ---------------------------------------------------------
build=$tree/build
mkdir -p "$build"
say "configuring"
(cd "$build" && ../configure --target-list=x86_64-softmmu --without-default-features \
  --without-default-devices --with-devices-x86_64=quillbeam --enable-tcg --disable-docs \
  --disable-werror --disable-user --meson=/usr/bin/meson) >"$work/configure.log" 2>&1 ||
  die "configure failed ($work/configure.log)"
jobs=${QB_QEMU_JOBS:-$(nproc)}
say "building with $jobs jobs"
ninja -C "$build" -j "$jobs" qemu-system-x86_64 >"$work/ninja.log" 2>&1 ||
  die "the build failed ($work/ninja.log)"
steps=$(grep -c '^\[' "$work/ninja.log" || true)

mkdir -p "$cache.tmp"
cp "$build/qemu-system-x86_64" "$cache.tmp/"
strip "$cache.tmp/qemu-system-x86_64"
rm -rf "$cache"
mv "$cache.tmp" "$cache"
took=$(($(date +%s) - start))
say "built in ${took}s ($steps steps, $(du -sm "$build" | cut -f1) MB of build folder, \
$(du -m "$cache/qemu-system-x86_64" | cut -f1) MB binary): $cache/qemu-system-x86_64"
# What is left in the build folder is the source tree; the binary is cached.
rm -rf "$src" "$apt_dir"
echo "$cache/qemu-system-x86_64"
