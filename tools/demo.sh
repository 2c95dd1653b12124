#!/bin/bash
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# The demo: builds libkeystore, starts a private bus shaped like the system
# bus with the mock keystore service on it, and runs each of the eleven
# operations through keystore-tool, then three failures. Each step shows the
# command, what keystore-tool printed ("caller"), and what the mock received
# (">>") and answered ("<<") ("service").
#
# Usage: tools/demo.sh [BUILD-DIRECTORY]   (default: build/)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build}")

# Runs a build step, showing its output only when it fails.
quietly() {
  local output
  output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; exit 1; }
}
"$top/tools/install-deps.sh" --demo
echo "Building keystore-tool and the mock service in $build"
[ -f "$build/build.ninja" ] || quietly meson setup "$build" "$top"
quietly meson compile -C "$build" keystore-tool keystore-mock

work=$(mktemp -d)
. "$top/tools/mock-bus.sh"
cleanup() {
  stop_mock_bus
  rm -rf "$work"
}
trap cleanup EXIT
start_mock_bus "$top" "$build/tools/keystore-mock/keystore-mock" "$work" --log "$work/mock.log"
shown=0
answer=""

# What the mock answers from now on, in GVariant text, for show_mock.
reply_with() {
  mock_control ReplyWith "<$1>"
  answer=$1
}
reply_text() { reply_with "('$1',)"; }
# The mock answers with the bytes given in hex.
reply_hex() { reply_with "(@ay [$(sed 's/../0x&, /g; s/, $//' <<<"$1")],)"; }
fail_with() {
  mock_control FailWith "$1" "$2"
  answer="error $1 $2"
}

# Prints what the mock logged since the last step.
show_mock() {
  local lines
  lines=$(wc -l <"$work/mock.log")
  if [ "$lines" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${lines}p" "$work/mock.log" | sed 's/^/    service  >> /'
    echo "    service  << $answer"
  else
    echo "    service  (nothing received)"
  fi
  shown=$lines
}

# run_step STATUS [--stdin FILE] ARGS...: shows and runs keystore-tool ARGS,
# which must end with STATUS, and what the mock saw.
run_step() {
  local expected=$1 input=/dev/null shown_input=""
  shift
  if [ "$1" = --stdin ]; then
    input=$2 shown_input=" < $2"
    shift 2
  fi
  echo
  printf '$ keystore-tool'
  printf ' %q' "$@"
  echo "$shown_input"
  local status=0
  keystore-tool "$@" <"$input" >"$work/out" 2>&1 || status=$?
  if [ -s "$work/out" ]; then
    awk '{ print "    caller   " $0 }' "$work/out"
  else
    echo "    caller   (no output)"
  fi
  [ "$status" -eq 0 ] || echo "    caller   exit status $status"
  show_mock
  if [ "$status" -ne "$expected" ]; then
    echo "demo: expected exit status $expected, got $status" >&2
    exit 1
  fi
}
step() { run_step 0 "$@"; }
failing_step() { run_step 1 "$@"; }

# Inputs of the byte-string commands, in the directory the commands run in.
cd "$work"
printf '\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff' >aes-key.bin
printf '\x2c\xf2\x4d\xba\x5f\xb0\xa3\x0e' >digest.bin
printf '\x04\x8a\x1f\x5c\x39' >peer.bin
printf 'hello' >message.txt
# A secret goes in through --input -, never as a word on the command line.
printf '%s' 'my secret key' >key.txt
printf '0123456789abcdef' >iv.bin
printf '\x9e\x51\x0c\xd4\x27\x3b\x80\x66' >cipher.bin
printf '\x5a\xa5\x00\xff' >wrapped.bin
export PATH="$build/tools:$PATH"

echo "Private system bus at $DBUS_SYSTEM_BUS_ADDRESS, with the mock keystore service."
echo "Input files:"
for file in *.bin *.txt; do
  printf '  %-12s %2d bytes: %s\n' "$file" "$(wc -c <"$file")" "$(od -An -v -tx1 "$file" | xargs)"
done
mock_control AddKeystore vault

echo
echo "== Key management"
reply_text "vault-key-1"
step --stdin key.txt protect-key --keystore vault --input -
reply_text "pair-7"
step generate-key-pair ec:p256
reply_text "vault-aes-2"
step protect-aes-key --keystore vault --data aes-key.bin
reply_text "ref:pair-7"
step get-reference-key pair-7
reply_text '-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU...\n-----END CERTIFICATE-----'
step get-certificate-chain pair-7

echo
echo "== Cryptographic operations (byte results raw, or with --hex or --base64)"
reply_hex 3044022047a1b2c3d4e5f60708
step ec-sign --data digest.bin --hex pair-7 sha256
reply_hex 5f2b9c0e71d3a4486b
step ec-derive-key --data peer.bin --base64 pair-7 x963
reply_hex 9e510cd4273b8066
step --stdin message.txt aes-encrypt --data - --data2 iv.bin --hex vault-aes-2 cbc
reply_hex 68656c6c6f
step aes-decrypt --data cipher.bin --data2 iv.bin vault-aes-2 cbc
reply_hex 00112233445566778899aabbccddeeff
step rsa-decrypt --data wrapped.bin --hex pair-7 oaep
mock_control ReplyWith
answer="()"
step delete-key pair-7

echo
echo "== Failures: one line on stderr, exit status 1"
echo "A keystore name that is not 1 to 64 letters, digits or underscores never leaves the caller:"
failing_step --stdin key.txt protect-key --keystore ../etc --input -
echo
echo "An error of the service keeps its message and comes back by name:"
fail_with com.zelk.Keystore1.Error.MissingKey "no key named pair-7"
failing_step get-reference-key pair-7
echo
echo "A message of several lines from the service stays on one line:"
fail_with com.zelk.Keystore1.Error.Internal "'disk full\\nretry later'"
failing_step delete-key pair-7
