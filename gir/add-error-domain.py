#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Marks the Error enumeration of a GIR as the keystore error domain.

g-ir-scanner learns a domain only from an exported *_error_quark function,
which the library does not have; without the mark gjs and Vala cannot match
the library's errors."""

import sys

source, target = sys.argv[1:]
with open(source, encoding="utf-8") as f:
    gir = f.read()
tag = '<enumeration name="Error"'
if gir.count(tag) != 1:
    sys.exit(f"{source}: expected one {tag}")
gir = gir.replace(tag, tag + ' glib:error-domain="keystore_dbus_error"')
with open(target, "w", encoding="utf-8") as f:
    f.write(gir)
