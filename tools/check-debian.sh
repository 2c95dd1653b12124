#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# libkeystore on fresh Debian 12 roots, made by mmdebstrap (variant minbase)
# from Debian's packages, as a new user's machine would be. Needs root.
#
#   tools/check-debian.sh install    the README's Install steps in a fresh
#                                    root, then the README's C example built
#                                    there and run against the mock
#   tools/check-debian.sh packages   dpkg-buildpackage, which runs the test
#                                    suite; lintian; the autopkgtest on a
#                                    fresh root with the packages installed
#
# Both take the working tree as it is: its tracked files, and new files that
# git does not ignore.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  install | packages) lane=$1 ;;
  *)
    echo "usage: $0 install|packages" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Copies the working tree into directory $1.
snapshot() {
  mkdir -p "$1"
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    tar -C "$top" --null --ignore-failed-read -T - -cf - | tar -C "$1" -xf -
}

# A fresh root in directory $1, with apt's package lists. Whatever
# mmdebstrap mounts there stays in a mount namespace of its own, so that no
# mount of the root is left behind for the final rm -rf, even if it is killed.
make_root() {
  unshare --mount --propagation private -- \
    mmdebstrap --quiet --variant=minbase --skip=cleanup/apt/lists bookworm "$1"
}

# Runs a command with /proc and /dev mounted in root $1; the mounts live in
# a mount namespace of the command's own, and go with it.
with_mounts() {
  # shellcheck disable=SC2016
  unshare --mount --propagation private -- sh -c \
    'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec "$@"' "$@"
}

if [ "$lane" = install ]; then
  root=$work/root
  make_root "$root"
  # Where the README clones from: a repository of the working tree.
  snapshot "$root/root/source"
  git -C "$root/root/source" init -q
  git -C "$root/root/source" add -A
  git -C "$root/root/source" -c user.name=check -c user.email=check@localhost \
    commit -q -m "The working tree"

  cat >"$root/root/steps.sh" <<'EOF'
set -euxo pipefail
cd /root
# The README's Install steps.
apt-get update
apt-get install -y git
git clone /root/source libkeystore
cd libkeystore
tools/install-deps.sh
meson setup build
meson compile -C build
meson install -C build
ldconfig

# Without dpkg-dev, Meson's own default libdir here would be lib64; the
# build still picks the multiarch directory.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
mv /usr/bin/dpkg-architecture /root/dpkg-architecture
meson setup build-without-dpkg-dev >/dev/null
mv /root/dpkg-architecture /usr/bin/dpkg-architecture
meson introspect --installed build-without-dpkg-dev |
  grep -F "\"/usr/local/lib/$triplet/libkeystore.so.1.2\""

# Found with the system's own paths.
ldconfig -p | grep -F 'libkeystore.so.1 '
pkg-config --modversion keystore
keystore-tool --help >/dev/null
man -w keystore-tool

# The README's example, copied as a user would, and its command line.
awk '/^## Example/ { part = 1 } part && /^```$/ { exit } code { print } part && /^```c$/ { code = 1 }' \
  README.md >/root/example.c
command=$(awk '/^## Example/ { part = 1 } part && /^    cc example\.c/ { print; exit }' README.md)
test -s /root/example.c
test -n "$command"
(cd /root && sh -c "$command")

. tools/mock-bus.sh
trap stop_mock_bus EXIT
mkdir /root/bus
start_mock_bus "$PWD" build/tools/keystore-mock/keystore-mock /root/bus
mock_control AddKeystore vault
# The mock answers with the method's name and the arguments it received:
# the handle is "ProtectKey:my secret key", and the signature the 71 bytes
# of "ECSign:", the handle, "|sha256|" and the 32-byte digest.
mock_control EchoCalls
/root/example >/root/example.out
out=$(cat /root/example.out)
[ "$out" = "protected as ProtectKey:my secret key
signature of 71 bytes" ]
EOF
  echo "--- the README's install steps and example on a fresh root"
  if ! with_mounts "$root" chroot "$root" env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash /root/steps.sh >"$work/steps.log" 2>&1; then
    tail -n 150 "$work/steps.log"
    exit 1
  fi
  echo "The example printed:"
  cat "$root/root/example.out"
  echo "check-debian: the README's install steps and example passed on a fresh root"
  exit 0
fi

# packages: the source package too, for lintian's source checks and for the
# autopkgtest.
snapshot "$work/libkeystore"
(cd "$work" && dpkg-source --build libkeystore)
echo "--- dpkg-buildpackage -us -uc -b"
if ! (cd "$work/libkeystore" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 200 "$work/build.log"
  exit 1
fi
grep -E '^(Ok|Fail|Skipped|Timeout): ' "$work/build.log"
ls "$work"/*.deb

echo "--- lintian"
lintian --fail-on error,warning --info --display-info "$work"/libkeystore_*.dsc \
  "$work"/libkeystore_*.changes

echo "--- autopkgtest on a fresh root"
make_root "$work/root"
debs=()
for deb in "$work"/*.deb; do
  [[ $deb == *-dbgsym_* ]] || debs+=("$deb")
done
if ! with_mounts "$work/root" autopkgtest "$work"/libkeystore_*.dsc "${debs[@]}" \
  -- chroot "$work/root" >"$work/autopkgtest.log" 2>&1; then
  cat "$work/autopkgtest.log"
  exit 1
fi
sed -n '/@@@@ summary/,/^autopkgtest/p' "$work/autopkgtest.log"
echo "check-debian: the packages built, passed lintian, and passed their autopkgtest"
