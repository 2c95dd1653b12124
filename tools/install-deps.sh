#!/bin/sh
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that libkeystore needs.
#
#   tools/install-deps.sh         what building and installing the libraries,
#                                 keystore-tool, the GIR, the typelib and the
#                                 vapis need, and the bus that the installed
#                                 keystore-mock runs
#   tools/install-deps.sh --demo  that, and the gdbus that tools/demo.sh runs
#   tools/install-deps.sh --all   what every lane of tools/check.sh needs too:
#                                 the tests, benchmarks, fuzzing, the manual,
#                                 the binding tests, the ABI baseline, the
#                                 licence check and the Debian packaging
#
# Does nothing when they are all present already.
set -eu

packages="g++ pkgconf meson ninja-build libglib2.0-dev
gobject-introspection libgirepository1.0-dev valac bash-completion dbus-daemon"
case "${1:-}" in
  "") ;;
  --demo) packages="$packages libglib2.0-bin" ;;
  --all)
    packages="$packages
libglib2.0-bin googletest libgtest-dev libgmock-dev libbenchmark-dev
valgrind clang-format binutils abigail-tools libc-l10n clang-14 libclang-rt-14-dev gnuplot-nox
python3-gi gjs gi-docgen python3-dbusmock
git man-db debhelper dh-exec dpkg-dev lintian mmdebstrap arch-test autopkgtest reuse"
    ;;
  *)
    echo "usage: $0 [--demo|--all]" >&2
    exit 2
    ;;
esac

missing=""
for package in $packages; do
  status=$(dpkg-query -W -f '${Status}' "$package" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $package" ;;
  esac
done
[ -n "$missing" ] || exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
else
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
