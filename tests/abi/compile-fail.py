#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Compiles a C++ snippet and checks how it goes: with no case it must
compile; with a case it must fail with a diagnostic that holds the expected
text, so that the failure is the one the header means to give.

Usage: compile-fail.py CASE EXPECTED COMPILER-AND-FLAGS... SOURCE
(CASE and EXPECTED empty for the control that must compile)."""

import subprocess
import sys

case, expected, *command = sys.argv[1:]
if case:
    command.append("-D" + case)
result = subprocess.run(command, capture_output=True, text=True, check=False)
diagnostics = result.stdout + result.stderr
if not case:
    if result.returncode != 0:
        sys.exit("the control does not compile:\n" + diagnostics)
elif result.returncode == 0:
    sys.exit(f"{case} compiled, but must not")
elif expected not in diagnostics:
    sys.exit(f"{case} failed without mentioning {expected!r}:\n" + diagnostics)
