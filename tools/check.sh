#!/bin/bash
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, then builds libkeystore and passes every test lane:
# the style and licence checks, the plain suite on dbus-daemon and again on
# dbus-broker, the suite under AddressSanitizer with UBSan, the suite under
# ThreadSanitizer, the suite under valgrind memcheck, and a bounded run of
# each fuzz target. Warnings are errors throughout.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$top"
"$top/tools/install-deps.sh" --all

export G_DEBUG=fatal-warnings
jobs=$(nproc)
passed=0
failed=0

# Runs `meson test` with the given arguments and adds its counts to the totals.
run_suite() {
  local lane=$1 build=$2
  shift 2
  echo "=== $lane"
  local status=0 start=$SECONDS
  meson test -C "$build" --print-errorlogs --num-processes "$jobs" "$@" | tee "$build/lane.log" || status=$?
  echo "=== $lane: $((SECONDS - start)) s"
  local ok fail
  ok=$(awk '/^Ok:/ { n = $NF } END { print n + 0 }' "$build/lane.log")
  fail=$(awk '/^(Fail|Timeout|Unexpected Pass):/ { n += $NF } END { print n + 0 }' "$build/lane.log")
  passed=$((passed + ok))
  failed=$((failed + fail))
  if [ "$status" -ne 0 ] && [ "$fail" -eq 0 ]; then
    failed=$((failed + 1))
  fi
}

echo "=== style"
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
else
  # Not a git checkout of its own, as an unpacked tarball: every source
  # outside the build directories.
  mapfile -t sources < <(find . \( -name 'build*' -o -name .git \) -prune -o -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print | sort)
fi
if [ "${#sources[@]}" -eq 0 ]; then
  echo "style: found no sources to check in $top" >&2
  exit 1
fi
echo "${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"
# Every file names its copyright and licence. Only in a git checkout: reuse
# reads .gitignore there, and would otherwise lint the build directories.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  reuse lint --quiet || { reuse lint; exit 1; }
fi

# Configures a fresh build directory and builds it.
build() {
  local dir=$1
  shift
  # A directory left by an interrupted setup is no build tree to wipe.
  if [ -f "$dir/meson-private/coredata.dat" ]; then
    meson setup --wipe "$dir" --werror "$@"
  else
    rm -rf "$dir"
    meson setup "$dir" --werror "$@"
  fi
  meson compile -C "$dir"
}

# The plain lane also builds the bindings and the manual, and tests both.
build build-check-plain -Dbuildtype=debugoptimized -Dintrospection=enabled -Ddocs=enabled
run_suite "plain" build-check-plain

# The plain suite again on dbus-broker: the machine's own if it has one, or
# else Debian's package extracted, never installed (installing it would make
# it the machine's system bus at the next boot), and laid over /usr/bin in
# the bus's own mount namespace.
broker_root=
if [ ! -x /usr/bin/dbus-broker-launch ]; then
  broker_root=$top/build-check-plain/dbus-broker
  rm -rf "$broker_root"
  mkdir -p "$broker_root"
  (cd "$broker_root" && apt-get download -q -o APT::Sandbox::User=root dbus-broker)
  dpkg-deb -x "$broker_root"/dbus-broker_*.deb "$broker_root"
fi
KEYSTORE_TEST_BUS=dbus-broker KEYSTORE_TEST_DBUS_BROKER_ROOT=$broker_root \
  run_suite "plain on dbus-broker" build-check-plain

# Both libraries' ABI against the baselines in the tree, from the plain
# build's debug information: any change fails.
echo "=== abi baseline"
if tests/abi/abi-baseline.sh check build-check-plain; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

build build-check-sanitize -Dbuildtype=debug -Db_sanitize=address,undefined \
  -Dintrospection=enabled -Ddocs=disabled
# Under these sanitizers keystore-tool's tests take most of their 30 s,
# and on a loaded machine more.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite "address and undefined sanitizers" build-check-sanitize --timeout-multiplier 3

# ThreadSanitizer over the library-side suites. GLib is not instrumented and
# its locks are futexes that TSan cannot see, so tests/tsan.supp makes TSan
# ignore what GLib itself does (its allocations, copies and frees); any
# access from instrumented code, the library's and the tests', still counts.
# Not here: the ABI check, a script that reads the library's symbols and
# needed libraries (libtsan among them in this build); the install check,
# whose programs are built without TSan against the installed library; and
# the bindings, whose interpreters are not built with TSan either: a library
# built with it needs its runtime loaded first; the subproject check, whose
# consumer is built without TSan too. Nor keystore-tool's tests,
# which drive a single-threaded program through a terminal and signals, whose
# handlers TSan defers to points of its own.
build build-check-thread -Dbuildtype=debug -Db_sanitize=thread -Dintrospection=disabled \
  -Ddocs=disabled
TSAN_OPTIONS="suppressions=$top/tests/tsan.supp" \
  run_suite "thread sanitizer" build-check-thread --no-suite abi --no-suite install --no-suite tool \
  --no-suite subproject \
  --timeout-multiplier 3

# The ABI check is a script; valgrind is for the binaries. It would watch only
# the launcher of the binding and subproject tests, not the interpreters and
# programs they start (far too slow under it), and the Python interpreter of
# the template's test rather than the kit: the ASan lane covers the library
# beneath them.
run_suite "valgrind memcheck" build-check-plain --no-suite abi --no-suite load \
  --no-suite gi --no-suite docs --no-suite subproject --no-suite interpreted \
  --timeout-multiplier 20 \
  --wrap "valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
--errors-for-leak-kinds=definite,indirect --num-callers=40 \
--suppressions=/usr/share/glib-2.0/valgrind/glib.supp --suppressions=$top/tests/valgrind.supp"

# The libFuzzer targets, built by clang in a fresh directory of their own, each
# run for a bounded time on a copy of its committed seed corpus; a target that
# ends without a crash, leak or failed property counts as one pass.
fuzz_seconds=${KEYSTORE_FUZZ_SECONDS:-60}
rm -rf build-check-fuzz
# Without b_lundef: clang links no sanitizer runtime into a shared object.
CC=clang-14 CXX=clang++-14 build build-check-fuzz -Dbuildtype=debugoptimized -Dfuzzing=enabled \
  -Db_sanitize=address,undefined -Db_lundef=false
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  echo "=== fuzz $target (${fuzz_seconds}s)"
  cp -r "$corpus" "$fuzz_work/$target"
  if G_SLICE=always-malloc ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-check-fuzz/fuzz/fuzz-$target" -max_total_time="$fuzz_seconds" \
    -artifact_prefix="$fuzz_work/" "$fuzz_work/$target" >"$fuzz_work/$target.log" 2>&1; then
    tail -n 1 "$fuzz_work/$target.log"
    passed=$((passed + 1))
  else
    # The log ends with the crash and, for a small input, its Base64.
    tail -n 60 "$fuzz_work/$target.log"
    failed=$((failed + 1))
  fi
done

# The README's install steps, and the Debian packages, each on a fresh
# Debian 12 root; each lane that passes counts as one.
for debian_lane in install packages; do
  echo "=== debian $debian_lane"
  if "$top/tools/check-debian.sh" "$debian_lane"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done

echo "check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
