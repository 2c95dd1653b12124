#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds libkeystore with its benchmarks, runs the library against the same
# calls written directly on GDBus (held and not-held connection, 1 to 8
# threads, first call in a fresh process, memory after many calls) and the
# throughput of libkeystore-async against blocking threads, then
# writes bench/results.md (the Markdown table, also printed) and
# bench/results.png (time per call against payload size).
#
#   tools/bench.sh [REPETITIONS]     (default 7; the run takes about ten minutes)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/tools/install-deps.sh" --all

repetitions=${1:-7}
build=build-bench
if [ ! -d "$build" ]; then
  meson setup "$build" --werror -Dbuildtype=debugoptimized
fi
meson compile -C "$build"

# What meson's benchmark() sets: the private bus's configuration, the echo
# service, and an address that keeps the machine's system bus out of reach
# until the bench has its own.
export KEYSTORE_TEST_BUS_CONFIG="$top/tests/bus/system-bus.conf"
export KEYSTORE_BENCH_ECHO="$top/$build/bench/echo-service"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/keystore-bench-guard

json="$build/bench-vs-raw.json"
"$build/bench/bench-vs-raw" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json

/usr/bin/python3 "$top/bench/report.py" "$json" "$top/bench/results.md" "$top/bench/results.png"
cat "$top/bench/results.md"
