#!/bin/sh
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes the examples of the manual's "Testing your program"
# (docs/testing.md) into a fresh directory and runs them there as the page
# says, with the keystore-mock, library and bindings found on the machine
# (installed, not the tree's).
#
# Usage: readme-examples.sh PAGE WORK-DIRECTORY
set -eu
page=$1
work=$2
mkdir -p "$work"
# Each example is the fenced block after a line <!-- example: FILE -->.
awk -v dir="$work" '
  /^<!-- example: .* -->$/ { file = dir "/" $3; next }
  file != "" && /^```/ { if (inside) { inside = 0; file = "" } else { inside = 1 }; next }
  inside { print > file }
' "$page"
for file in my-test.c meson.build test_my_app.py my-app.js run.sh; do
  test -s "$work/$file" || { echo "readme-examples: no $file in $page" >&2; exit 1; }
done
cd "$work"
sh -eux run.sh
# Many at once, as meson test runs a project's tests: no run may disturb
# another's.
meson test -C build --num-processes 8 --repeat 8 --print-errorlogs
