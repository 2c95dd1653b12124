#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Builds tests/subproject/consumer, a project that embeds this tree as its
subproject subprojects/libkeystore, and runs its program against the mock
service that the runner started. As a subproject, only the libraries are
built.

Usage: check-subproject.py MESON SOURCE-ROOT"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

MESON = sys.argv.pop(1) if len(sys.argv) > 2 else "meson"
SOURCE_ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else ""
BUILT_AS_SUBPROJECT = {"libkeystore.so.1.2", "libkeystore-async.so.1.0"}


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def mock_control(method, *args):
    run("gdbus", "call", "--system", "--dest", "com.zelk.Keystore1", "--object-path",
        "/org/libkeystore/Mock", "--method", "org.libkeystore.Mock." + method, *args)


class SubprojectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="keystore-subproject-")
        project = os.path.join(cls.work, "consumer")
        shutil.copytree(os.path.join(SOURCE_ROOT, "tests", "subproject", "consumer"), project)
        os.mkdir(os.path.join(project, "subprojects"))
        os.symlink(SOURCE_ROOT, os.path.join(project, "subprojects", "libkeystore"))
        cls.build = os.path.join(cls.work, "build")
        try:
            # The tree's own, even where a copy is installed.
            run(MESON, "setup", "--force-fallback-for=keystore-1,keystore-async-1", cls.build, project)
            run(MESON, "compile", "-C", cls.build)
        except subprocess.CalledProcessError as error:
            shutil.rmtree(cls.work)
            raise AssertionError(f"{error.cmd} failed:\n{error.stdout}{error.stderr}") from None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_only_the_libraries_are_built(self):
        targets = json.loads(run(MESON, "introspect", "--targets", self.build))
        built = {
            os.path.basename(name)
            for target in targets
            if target["subproject"] == "libkeystore" and target["build_by_default"]
            and target["type"] != "static library"
            for name in target["filename"]
        }
        self.assertEqual(built, BUILT_AS_SUBPROJECT)

    def test_program_calls_the_service_through_both_libraries(self):
        mock_control("AddKeystore", "vault")
        # The mock answers with the method's name and the arguments it received.
        mock_control("EchoCalls")
        out = run(os.path.join(self.build, "consumer"), "my secret key", "vault")
        self.assertEqual(out, "ProtectKey:my secret key\n"
                         "GetReferenceKey:ProtectKey:my secret key\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
