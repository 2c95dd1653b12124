# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by shell scripts that run programs against the mock keystore
# service: `keystore-mock run` in the background, with a private bus shaped
# like the system bus from SOURCE-TREE/tests/bus/system-bus.conf and the
# mock on it, around a command that only waits. The machine's own system
# bus is never touched.
#
#   . tools/mock-bus.sh
#   trap stop_mock_bus EXIT
#   start_mock_bus SOURCE-TREE KEYSTORE-MOCK WORK-DIRECTORY [OPTION...]
#   mock_control AddKeystore vault
#
# OPTIONs are keystore-mock's (--keystore, --reply, --log FILE, ...).
# start_mock_bus exports DBUS_SYSTEM_BUS_ADDRESS; what keystore-mock writes
# on standard error goes to WORK-DIRECTORY/mock.err.

mock_run_pid=""

start_mock_bus() {
  mock_source=$1 mock_binary=$2 mock_work=$3
  shift 3
  rm -f "$mock_work/address"
  # The command hands the bus's address over, then waits to be stopped.
  # shellcheck disable=SC2016
  "$mock_binary" run --bus-config="$mock_source/tests/bus/system-bus.conf" "$@" -- \
    sh -c 'printf "%s\n" "$DBUS_SYSTEM_BUS_ADDRESS" >"$1.new" && mv "$1.new" "$1" &&
           exec sleep 86400' sh "$mock_work/address" 2>"$mock_work/mock.err" &
  mock_run_pid=$!
  for _ in $(seq 200); do
    [ -s "$mock_work/address" ] && break
    kill -0 "$mock_run_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$mock_work/address" ]; then
    cat "$mock_work/mock.err" >&2
    echo "keystore-mock run did not start" >&2
    return 1
  fi
  DBUS_SYSTEM_BUS_ADDRESS=$(cat "$mock_work/address")
  export DBUS_SYSTEM_BUS_ADDRESS
}

# Calls a method of the mock's control object, such as AddKeystore or
# EchoCalls, with gdbus's argument syntax.
mock_control() {
  mock_method=$1
  shift
  gdbus call --system --dest com.zelk.Keystore1 --object-path /org/libkeystore/Mock \
    --method "org.libkeystore.Mock.$mock_method" "$@" >/dev/null
}

# Stops the waiting command; keystore-mock run then stops the mock and the
# bus and removes the bus's socket.
stop_mock_bus() {
  if [ -n "$mock_run_pid" ]; then
    kill "$mock_run_pid" 2>/dev/null || true
    wait "$mock_run_pid" 2>/dev/null || true
  fi
  mock_run_pid=""
}
