# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by shell scripts that run programs against the mock keystore
# service: a private bus shaped like the system bus, from
# tests/bus/system-bus.conf, with the mock on it. The machine's own system
# bus is never touched.
#
#   . tools/mock-bus.sh
#   trap stop_mock_bus EXIT
#   start_mock_bus SOURCE-TREE MOCK-BINARY WORK-DIRECTORY [MOCK-OPTION...]
#   mock_control AddKeystore vault
#
# start_mock_bus exports DBUS_SYSTEM_BUS_ADDRESS; the bus's and the mock's
# output go to WORK-DIRECTORY/bus.log and mock.log.

mock_bus_pid=""
mock_pid=""

start_mock_bus() {
  mock_source=$1 mock_binary=$2 mock_work=$3
  shift 3
  dbus-daemon --config-file="$mock_source/tests/bus/system-bus.conf" --nofork \
    --address="unix:path=$mock_work/system_bus_socket" --print-address=3 \
    3>"$mock_work/address" 2>"$mock_work/bus.log" &
  mock_bus_pid=$!
  for _ in $(seq 100); do [ -s "$mock_work/address" ] && break; sleep 0.05; done
  if [ ! -s "$mock_work/address" ]; then
    cat "$mock_work/bus.log" >&2
    echo "the private bus did not start" >&2
    return 1
  fi
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$mock_work/address")
  export DBUS_SYSTEM_BUS_ADDRESS

  "$mock_binary" "$@" >"$mock_work/mock.log" &
  mock_pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$mock_work/mock.log" && break; sleep 0.05; done
  if ! grep -q '^ready' "$mock_work/mock.log"; then
    echo "the mock keystore service did not start" >&2
    return 1
  fi
}

# Builds the mock from the source tree $1 into $2, for installed packages,
# which do not ship it.
build_mock() {
  # shellcheck disable=SC2046
  c++ -std=c++20 -DKEYSTORE_INTERFACE_XML="\"$1/interface/com.zelk.Keystore1.xml\"" \
    "$1/tools/keystore-mock/keystore-mock.cpp" -o "$2" $(pkg-config --cflags --libs gio-2.0)
}

# Calls a method of the mock's control object, such as AddKeystore or
# EchoCalls, with gdbus's argument syntax.
mock_control() {
  mock_method=$1
  shift
  gdbus call --system --dest com.zelk.Keystore1 --object-path /org/libkeystore/Mock \
    --method "org.libkeystore.Mock.$mock_method" "$@" >/dev/null
}

stop_mock_bus() {
  [ -z "$mock_pid" ] || kill "$mock_pid" 2>/dev/null || true
  [ -z "$mock_bus_pid" ] || kill "$mock_bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  mock_pid="" mock_bus_pid=""
}
