#!/bin/bash
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds libkeystore with its benchmarks and runs bench/bench-vs-raw on each
# bus, dbus-daemon and dbus-broker: the library against the same calls
# written directly on GDBus (blocking and asynchronous, with paired rounds),
# the heap that calls in flight and queued hold, bursts of 2,000 and 20,000
# calls (beside 100 blocking calls held by the service, with cancellables),
# keystore-mock against a minimal service, and, on dbus-daemon, callgrind's
# instructions per call. Then writes bench/results.md (every table, also
# printed; the first tables compare the buses side by side) and
# bench/results.png (time per call against payload size).
#
#   tools/bench.sh [ROUNDS]      (default 11; 1 for a quick run)
#
# ROUNDS is the number of paired rounds of each side-by-side benchmark and
# of each burst of 2,000 calls, and the repetitions of the blocking ones;
# the bursts of 20,000 calls get a quarter of them, rounded up.
# KEYSTORE_BENCH_BUSES picks the buses (default "dbus-daemon dbus-broker");
# KEYSTORE_BENCH_LABEL heads the results (default: the commit measured).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/tools/install-deps.sh" --all

rounds=${1:-11}
buses=${KEYSTORE_BENCH_BUSES:-dbus-daemon dbus-broker}
build=build-bench
start=$(date +%s)
if [ ! -d "$build" ]; then
  meson setup "$build" --werror -Dbuildtype=debugoptimized -Dtests=enabled -Dbenchmarks=enabled
fi
meson compile -C "$build"

# dbus-broker as tools/check.sh runs it: the machine's own if it has one, or
# else Debian's package extracted, never installed.
broker_root=
case " $buses " in
  *" dbus-broker "*)
    if [ ! -x /usr/bin/dbus-broker-launch ]; then
      broker_root=$top/$build/dbus-broker
      if ! ls "$broker_root"/usr/bin/dbus-broker >/dev/null 2>&1; then
        rm -rf "$broker_root"
        mkdir -p "$broker_root"
        (cd "$broker_root" && apt-get download -q -o APT::Sandbox::User=root dbus-broker)
        dpkg-deb -x "$broker_root"/dbus-broker_*.deb "$broker_root"
      fi
    fi
    ;;
esac

# What meson's benchmark() sets: the private bus's configuration, the echo
# service, the mock, and an address that keeps the machine's system bus out
# of reach until the bench has its own.
export KEYSTORE_TEST_BUS_CONFIG="$top/tests/bus/system-bus.conf"
export KEYSTORE_BENCH_ECHO="$top/$build/bench/echo-service"
export KEYSTORE_BENCH_MOCK="$top/$build/tools/keystore-mock/keystore-mock"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/keystore-bench-guard
export KEYSTORE_BENCH_ROUNDS=$rounds

jsons=()
for bus in $buses; do
  json="$build/bench-vs-raw-$bus.json"
  filter=.
  # Instruction counts are the client's own; one bus is enough.
  [ "$bus" = dbus-daemon ] || filter=-Instructions/
  echo "=== bench-vs-raw on $bus, $rounds rounds"
  # dbus-daemon logs every call it refuses; the benchmark counts them.
  KEYSTORE_TEST_BUS=$bus KEYSTORE_TEST_DBUS_BROKER_ROOT=$broker_root \
    "$build/bench/bench-vs-raw" \
    --benchmark_filter="$filter" \
    --benchmark_repetitions="$rounds" \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json \
    2> >(grep -v --line-buffered 'maximum number of pending replies' >&2)
  jsons+=("$json")
done

label=${KEYSTORE_BENCH_LABEL:-"At $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src include tools || echo ', with changes not committed')"}
/usr/bin/python3 "$top/bench/report.py" --label "$label" \
  "$top/bench/results.md" "$top/bench/results.png" "${jsons[@]}"
cat "$top/bench/results.md"
echo "=== $(( ($(date +%s) - start) / 60 )) minutes"
