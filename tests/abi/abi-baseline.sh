#!/bin/sh
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# The ABI of both libraries against its baseline in this directory, made by
# abidw from the debug information of a build (Debian's abigail-tools).
#
#   tests/abi/abi-baseline.sh check BUILD-DIR    fails on any change
#   tests/abi/abi-baseline.sh update BUILD-DIR   writes the baselines anew
#
# Two comparisons: the exported functions with every type they reach, and
# the public types that none reaches, such as the KeystoreError codes.
set -eu

mode=${1:-}
build=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
case "$mode" in
  check | update) [ -n "$build" ] || mode="" ;;
esac
if [ -z "$mode" ]; then
  echo "usage: $0 check|update BUILD-DIR" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for library in libkeystore.so.1.2 libkeystore-async.so.1.0; do
  name=${library%%.so*}
  abidw --headers-dir "$top/include" --drop-private-types --load-all-types --no-corpus-path \
    --short-locs --no-comp-dir-path --type-id-style hash \
    --out-file "$work/$name.abi" "$build/src/$library"
  if [ "$mode" = update ]; then
    cp "$work/$name.abi" "$here/$name.abi"
    echo "$here/$name.abi written"
    continue
  fi
  echo "--- $library against tests/abi/$name.abi"
  abidiff "$here/$name.abi" "$work/$name.abi" || status=1
  abidiff --non-reachable-types --suppressions "$here/public-types.suppr" \
    "$here/$name.abi" "$work/$name.abi" || status=1
done
if [ "$status" -ne 0 ]; then
  echo "The ABI changed. If that is meant (a new soname, or additions), run" \
    "tests/abi/abi-baseline.sh update BUILD-DIR and commit the baselines." >&2
fi
exit "$status"
