#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks a shared library's ABI: file name, soname, exported names, no
symbol versions, NODELETE, and no run-time dependency beyond GLib, but for
the compiler's runtime where it does the machine's arithmetic. The library
is libkeystore or its companion libkeystore-async."""

import os
import re
import subprocess
import sys
import unittest

LIBRARY = sys.argv.pop(1) if len(sys.argv) > 1 else ""

OPERATIONS = {
    "keystore_protect_key",
    "keystore_generate_key_pair",
    "keystore_protect_aes_key",
    "keystore_delete_key",
    "keystore_get_reference_key",
    "keystore_get_certificate_chain",
    "keystore_rsa_decrypt",
    "keystore_ec_sign",
    "keystore_ec_derive_key",
    "keystore_aes_encrypt",
    "keystore_aes_decrypt",
}

# File name, soname and exports of each library.
LIBRARIES = {
    "libkeystore.so.1.2": ("libkeystore.so.1", OPERATIONS),
    "libkeystore-async.so.1.0": (
        "libkeystore-async.so.1",
        {name + suffix for name in OPERATIONS for suffix in ("_async", "_finish")},
    ),
}
FILE_NAME = os.path.basename(LIBRARY)
SONAME, EXPORTED = LIBRARIES.get(FILE_NAME, ("", set()))

# GLib, libc, and the sanitizer runtimes of an instrumented build.
ALLOWED_NEEDED = re.compile(
    r"lib(glib|gobject|gio)-2\.0\.so\.0|libc\.so\.6|lib(a|ub)san\.so\.\d+"
)


# Where the machine has no instruction for an operation, such as a 64-bit
# division on i386 or armel, the compiler calls a helper of its runtime,
# libgcc_s (i386's libc has some of them too, so their symbol versions vary).
# Only those helpers justify libgcc_s: its unwinder would mean an exception.
LIBGCC = "libgcc_s.so.1"
LIBGCC_ARITHMETIC = re.compile(
    r"__(u?(div|mod|divmod)[dt]i[34]|(ashl|ashr|lshr|mul)[dt]i3"
    r"|(clz|ctz|popcount|parity|ffs)[sdt]i2|aeabi_u?[il]div(mod)?|aeabi_(llsl|llsr|lasr|lmul))"
)


# readelf's output is read, so in its untranslated form whatever the locale.
READELF_ENV = {key: value for key, value in os.environ.items() if key != "LANGUAGE"}
READELF_ENV["LC_ALL"] = "C.UTF-8"


def readelf(*args):
    return subprocess.run(
        ["readelf", "-W", *args, LIBRARY],
        check=True,
        capture_output=True,
        text=True,
        env=READELF_ENV,
    ).stdout


class AbiTest(unittest.TestCase):
    def test_file_name(self):
        self.assertIn(FILE_NAME, LIBRARIES)

    def test_soname(self):
        self.assertIn("Library soname: [%s]" % SONAME, readelf("-d"))

    def test_nodelete(self):
        self.assertRegex(readelf("-d"), r"FLAGS_1\).*NODELETE")

    def test_needed_libraries(self):
        needed = re.findall(r"Shared library: \[([^\]]+)\]", readelf("-d"))
        self.assertTrue(needed)
        imported = re.findall(r"\sUND\s+([^\s@]+)", readelf("--dyn-syms"))
        helpers = [name for name in imported if LIBGCC_ARITHMETIC.fullmatch(name)]
        for name in needed:
            if name == LIBGCC:
                self.assertTrue(helpers, "%s needed for none of its arithmetic helpers" % LIBGCC)
                self.assertFalse([symbol for symbol in imported if symbol.startswith("_Unwind_")])
            else:
                self.assertRegex(name, ALLOWED_NEEDED)

    def test_exactly_the_public_functions_are_exported(self):
        defined = {}
        for line in readelf("--dyn-syms").splitlines():
            fields = line.split()
            # Num: Value Size Type Bind Vis Ndx Name
            if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[6] != "UND":
                defined[fields[7]] = fields[3:6]
        self.assertEqual(set(defined), EXPORTED)
        for name, (kind, bind, visibility) in defined.items():
            self.assertEqual((kind, bind, visibility), ("FUNC", "GLOBAL", "DEFAULT"), name)

    def test_no_symbol_versions(self):
        versions = readelf("-V")
        self.assertNotIn(".gnu.version_d", versions)
        dyn = readelf("--dyn-syms")
        for name in EXPORTED:
            # A versioned symbol would read "name@VERSION".
            self.assertRegex(dyn, r"\s%s\n" % re.escape(name), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
