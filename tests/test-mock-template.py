# SPDX-License-Identifier: LGPL-2.1-or-later
"""The python-dbusmock template and keystore-mock answer alike: the same
client, calling every function through the library, prints the same lines
against either, for the same scripting."""

import os
import subprocess
import unittest

import dbusmock

MOCK = os.environ["KEYSTORE_TEST_MOCK"]
CLIENT = os.environ["KEYSTORE_TEST_CLIENT"]
BUS_CONFIG = os.environ["KEYSTORE_TEST_BUS_CONFIG"]
TEMPLATE = os.environ["KEYSTORE_TEST_TEMPLATE"]
INTERFACE_XML = os.environ["KEYSTORE_TEST_INTERFACE_XML"]
TIMEOUT = 20

SCRIPTED_OPTIONS = [
    "--keystore=vault",
    "--reply=GetReferenceKey=('ref-1',)",
    "--reply=ECSign=([byte 0x01, 0x00],)",
    "--reply=DeleteKey=()",
    "--fail=GenerateKeyPair=MissingKey:no key “k”",
    "--fail=AesEncrypt=org.example.Odd:odd",
    "--fail=RSADecrypt=com.zelk.Keystore1.Error.Internal",
]
SCRIPTED_PARAMETERS = {
    "keystores": ["vault"],
    "replies": {"GetReferenceKey": "('ref-1',)", "ECSign": "([byte 0x01, 0x00],)",
                "DeleteKey": "()"},
    "failures": {"GenerateKeyPair": "MissingKey:no key “k”", "AesEncrypt": "org.example.Odd:odd",
                 "RSADecrypt": "com.zelk.Keystore1.Error.Internal"},
}
CASES = [
    ("default answers", [], {}, []),
    ("scripted, on a keystore", SCRIPTED_OPTIONS, SCRIPTED_PARAMETERS, ["vault"]),
    ("scripted, on another keystore", SCRIPTED_OPTIONS, SCRIPTED_PARAMETERS, ["other"]),
]


def client_output(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                            check=False)
    if result.returncode != 0:
        raise AssertionError(f"{command} exited with {result.returncode}: {result.stderr}")
    return result.stdout.splitlines()


class TemplateTest(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()

    def template_output(self, parameters, client_args):
        parameters = dict(parameters, interface_xml=INTERFACE_XML)
        server, _ = self.spawn_server_template(TEMPLATE, parameters, stdout=subprocess.DEVNULL)
        try:
            return client_output([CLIENT, "--client"] + client_args)
        finally:
            server.terminate()
            server.wait(TIMEOUT)

    def test_same_answers(self):
        for description, options, parameters, client_args in CASES:
            with self.subTest(description):
                expected = client_output([MOCK, "run", "--bus-config=" + BUS_CONFIG] + options +
                                         ["--", CLIENT, "--client"] + client_args)
                self.assertEqual(len(expected), 11)
                self.assertEqual(self.template_output(parameters, client_args), expected)


if __name__ == "__main__":
    unittest.main()
