#!/bin/bash
# The demo: builds libkeystore, starts a private bus shaped like the system
# bus with the mock keystore service on it, and calls each function through
# keystore-tool. The mock's lines (">>" what it received, "<<" its answer)
# show what went out; keystore-tool's lines show what came back.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
"$top/tools/install-deps.sh"
[ -f "$build/build.ninja" ] || meson setup "$build" "$top"
meson compile -C "$build" keystore-tool mock-keystore >/dev/null

work=$(mktemp -d)
bus_pid="" mock_pid=""
cleanup() {
  [ -z "$mock_pid" ] || kill "$mock_pid" 2>/dev/null || true
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

dbus-daemon --config-file="$top/tests/bus/system-bus.conf" --nofork \
  --address="unix:path=$work/system_bus_socket" --print-address=3 3>"$work/address" 2>"$work/bus.log" &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$work/address")

"$build/tests/mock/mock-keystore" --log >"$work/mock.log" &
mock_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/mock.log" 2>/dev/null && break; sleep 0.05; done
shown=1

control() {
  gdbus call --system --dest com.zelk.Keystore1 --object-path /org/libkeystore/Mock \
    --method "org.libkeystore.Mock.$1" "${@:2}" >/dev/null
}

# Prints what the mock logged since the last step.
show_mock() {
  local lines
  lines=$(wc -l <"$work/mock.log")
  if [ "$lines" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${lines}p" "$work/mock.log" | sed 's/^/    service  /'
  fi
  shown=$lines
}

step() {
  echo
  printf '$ keystore-tool'
  printf ' %q' "$@"
  echo
  local status=0
  "$build/tools/keystore-tool" "$@" 2>&1 | sed 's/^/    caller   /' || status=$?
  show_mock
  return $status
}

echo "Private system bus at $DBUS_SYSTEM_BUS_ADDRESS"
control AddKeystore vault

control ReplyWith "<('protected:3f9a',)>"
step protect-key "my secret key" vault
step generate-key-pair "ec:p256"
control ReplyWith "<('aes-handle:77',)>"
step protect-aes-key 00112233445566778899aabbccddeeff vault
control ReplyWith
step delete-key "key-1"
control ReplyWith "<('-----BEGIN CERTIFICATE-----...',)>"
step get-certificate-chain "key-1"

control ReplyWith "<(@ay [0x30, 0x45, 0x02, 0x00, 0x21],)>"
step ec-sign key-1 sha256 68656c6c6f
step aes-encrypt key-2 cbc 00ff00ff 000102030405060708090a0b0c0d0e0f

control FailWith com.zelk.Keystore1.Error.MissingKey "no key named key-9"
step rsa-decrypt key-9 oaep deadbeef || true
step get-reference-key key-9 || true
echo
echo "A keystore name that is not a path element never leaves the caller:"
step protect-key "my secret key" "../etc" || true
echo
echo "Nor does text that is not UTF-8:"
step get-reference-key $'key-\xff' || true
