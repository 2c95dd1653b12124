#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Builds tests/subproject/consumer, a project that embeds this tree as its
subproject subprojects/libkeystore, and runs its program against the mock
service that the runner started. As a subproject, only the libraries are
built. An installed libkeystore, which pkg-config would find first, is
stood in for by .pc files of this test's own: the subproject is built all
the same.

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
# As keystore-1.pc and keystore-async-1.pc are once libkeystore is installed,
# by its README's steps or by libkeystore-dev.
INSTALLED_PC = """prefix=/nonexistent
Name: {name}
Description: an installed libkeystore
Version: 1.2.0
Libs: -L${{prefix}}/lib -l{library}
Cflags: -I${{prefix}}/include/keystore-1
"""


def run(*argv, env=None):
    return subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout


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
        installed = os.path.join(cls.work, "installed")
        os.mkdir(installed)
        for name, library in ("keystore-1", "keystore"), ("keystore-async-1", "keystore-async"):
            with open(os.path.join(installed, name + ".pc"), "w", encoding="utf-8") as pc:
                pc.write(INSTALLED_PC.format(name=name, library=library))
        env = dict(os.environ)
        env["PKG_CONFIG_PATH"] = os.pathsep.join(
            filter(None, [installed, os.environ.get("PKG_CONFIG_PATH")]))
        cls.build = os.path.join(cls.work, "build")
        try:
            # The project's fallback, whatever is installed.
            run(MESON, "setup", "--force-fallback-for=keystore-1,keystore-async-1", cls.build,
                project, env=env)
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
