#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages needed to build, test, benchmark and package
# libkeystore, and to read its man page.
# Does nothing when they are all present already.
set -eu

packages="g++ pkg-config meson ninja-build libglib2.0-dev libglib2.0-bin dbus-daemon
googletest libgtest-dev libgmock-dev libbenchmark-dev valgrind clang-format python3 binutils
clang-14 libclang-rt-14-dev gnuplot-nox
gobject-introspection libgirepository1.0-dev python3-gi gjs valac gi-docgen python3-dbusmock
git man-db debhelper dpkg-dev lintian mmdebstrap autopkgtest"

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
