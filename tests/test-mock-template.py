# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The python-dbusmock template: it answers as keystore-mock does (the same
client, calling every function through the library, prints the same lines
against either, for the same scripting), refuses wrong parameters, and is
scripted at run time through the mock object."""

import os
import subprocess
import tempfile
import unittest

import dbus
import dbusmock
from gi.repository import Gio, GLib

MOCK = os.environ["KEYSTORE_TEST_MOCK"]
CLIENT = os.environ["KEYSTORE_TEST_CLIENT"]
BUS_CONFIG = os.environ["KEYSTORE_TEST_BUS_CONFIG"]
TEMPLATE = os.environ["KEYSTORE_TEST_TEMPLATE"]
INTERFACE_XML = os.environ["KEYSTORE_TEST_INTERFACE_XML"]
TIMEOUT = 20

BUS_NAME = "com.zelk.Keystore1"
ROOT = "/com/zelk/Keystore1"
IFACE = "com.zelk.Keystore1"
ERROR = "com.zelk.Keystore1.Error."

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
    ("default answers, on a keystore", [], {}, ["vault"]),
    ("scripted, on a keystore", SCRIPTED_OPTIONS, SCRIPTED_PARAMETERS, ["vault"]),
    ("scripted, on another keystore", SCRIPTED_OPTIONS, SCRIPTED_PARAMETERS, ["other"]),
]

# Parameters the template refuses, and what its message says.
REFUSED = [
    ({"keystores": "vault"}, "keystores: 'vault' is not a list of keystore names"),
    ({"keystores": ["a/b"]}, "keystores: 'a/b' is not a keystore name"),
    ({"keystores": ["k" * 65]}, "is not a keystore name (1 to 64"),
    ({"keystore": ["vault"]}, "unknown parameter 'keystore'"),
    ({"interface_xml": INTERFACE_XML}, "unknown parameter 'interface_xml'"),
    ({"replies": "ECSign"}, "replies: 'ECSign' is not a dictionary"),
    ({"replies": {"Frob": "()"}}, "no method 'Frob' in com.zelk.Keystore1"),
    ({"replies": {"ECSign": "('text',)"}}, "is not GVariant text of a ECSign reply (ay)"),
    ({"replies": {"ECSign": "x" * 1000}}, "'... (1000 bytes) is not GVariant text"),
    ({"failures": {"ECSign": "Missing"}}, "'Missing' is neither one of Command, Init"),
    ({"replies": {"ECSign": "([byte 1],)"}, "failures": {"ECSign": "Internal"}},
     "failures: ECSign: replies scripts it too"),
    ({"delays": {"ECSign": "100"}}, "delays: ECSign: '100' is not a number of milliseconds"),
    ({"delays": {"ECSign": 3600001}}, "'3600001' is not a number of milliseconds from 0 to 3600000"),
    ({"delays": {"ECSign": True}}, "'True' is not a number of milliseconds"),
    ({"delays": {"Frob": 1}}, "delays: Frob: no method 'Frob'"),
    ({"answers": "/nonexistent/answers.ini"}, "cannot read the default answers"),
]


def client_output(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                            check=False)
    if result.returncode != 0:
        raise AssertionError(f"{command} exited with {result.returncode}: {result.stderr}")
    return result.stdout.splitlines()


class Fails:
    """The error a call is expected to get."""

    def __init__(self, name, message=None):
        self.name = name
        self.message = message


UNKNOWN = Fails("org.freedesktop.DBus.Error.UnknownMethod")
INVALID = "org.freedesktop.DBus.Error.InvalidArgs"


class Pending:
    """A call made without waiting for its answer."""

    def __init__(self, connection, path, method, args, interface=IFACE):
        self.result = None
        connection.call(BUS_NAME, path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                        TIMEOUT * 1000, None, self._done)

    def _done(self, connection, result):
        try:
            self.result = connection.call_finish(result).unpack()
        except GLib.Error as error:
            self.result = error

    def wait(self):
        context = GLib.MainContext.default()
        while self.result is None:
            context.iteration(True)
        return self.result


class TemplateCommandTest(unittest.TestCase):
    def test_template_command(self):
        cases = [
            ([], 0, lambda out: out.strip().endswith("/keystore_mock.py")),
            (["--help"], 0, lambda out: out.startswith("Usage:\n  keystore-mock template\n")
             and "run [OPTION" not in out),
            (["-h"], 0, lambda out: out.startswith("Usage:\n  keystore-mock template\n")),
            (["extra"], 2, lambda out: out == ""),
        ]
        for args, status, check in cases:
            with self.subTest(args=args):
                result = subprocess.run([MOCK, "template"] + args, capture_output=True, text=True,
                                        timeout=TIMEOUT, check=False)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(check(result.stdout), result.stdout)


class TemplateTest(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.answers_dir = tempfile.TemporaryDirectory()
        # The build's own, made from the interface description.
        cls.answers = os.environ["KEYSTORE_TEST_ANSWERS"]
        cls.connection = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)

    @classmethod
    def tearDownClass(cls):
        cls.answers_dir.cleanup()
        super().tearDownClass()

    def spawn(self, parameters):
        """The template with `parameters`, stopped at the end of the test; its mock object."""
        server, mock = self.spawn_server_template(
            TEMPLATE, dict(parameters, answers=self.answers), stdout=subprocess.DEVNULL)
        self.addCleanup(server.wait, TIMEOUT)
        self.addCleanup(server.terminate)
        return dbus.Interface(mock, dbusmock.MOCK_IFACE)

    def call(self, method, args, path=ROOT):
        """The service's answer: the reply's values, or the GLib.Error."""
        return Pending(self.connection, path, method, args).wait()

    def assert_answer(self, result, expected):
        """`result` is the reply `expected`, or the error that Fails describes."""
        if not isinstance(expected, Fails):
            self.assertEqual(result, expected)
            return
        self.assertIsInstance(result, GLib.Error, result)
        self.assertEqual(Gio.DBusError.get_remote_error(result), expected.name, result.message)
        if expected.message is not None:
            self.assertTrue(result.message.endswith(": " + expected.message), result.message)

    def test_same_answers(self):
        for description, options, parameters, client_args in CASES:
            with self.subTest(description):
                expected = client_output([MOCK, "run", "--bus-config=" + BUS_CONFIG] + options +
                                         ["--", CLIENT, "--client"] + client_args)
                self.assertEqual(len(expected), 11)
                self.spawn(parameters)
                self.assertEqual(client_output([CLIENT, "--client"] + client_args), expected)
                self.doCleanups()

    def test_refused_parameters(self):
        server = self.spawn_server(BUS_NAME, ROOT, IFACE, True, stdout=subprocess.DEVNULL)
        self.addCleanup(server.wait, TIMEOUT)
        self.addCleanup(server.terminate)
        mock = dbus.Interface(self.get_dbus(True).get_object(BUS_NAME, ROOT), dbusmock.MOCK_IFACE)
        for parameters, message in REFUSED:
            with self.subTest(parameters=parameters):
                parameters = dict({"answers": self.answers}, **parameters)
                with self.assertRaises(dbus.exceptions.DBusException) as caught:
                    mock.AddTemplate(TEMPLATE, dbus.Dictionary(parameters, signature="sv"))
                self.assertIn(message, caught.exception.get_dbus_message())
                self.assertLess(len(caught.exception.get_dbus_message()), 1000)

    def test_objects(self):
        """Which objects exist and what a call off the interface gets."""
        cases = [
            ("bare: any keystore name", {}, "vault", "ProtectKey", ("k",), ("ProtectKey:k",)),
            ("bare: not a keystore name", {}, "a_b/c", "ProtectKey", ("k",), UNKNOWN),
            ("listed keystore", {"keystores": ["vault"]}, "vault", "ProtectKey", ("k",),
             ("ProtectKey:k",)),
            ("keystore not listed", {"keystores": ["vault"]}, "other", "ProtectKey", ("k",),
             UNKNOWN),
            ("root only", {}, "vault", "DeleteKey", ("k",), UNKNOWN),
            ("wrong arguments", {}, None, "ProtectKey", (1,), Fails(INVALID)),
            ("unknown method", {}, None, "Frob", ("k",), UNKNOWN),
        ]
        for description, parameters, keystore, method, args, expected in cases:
            with self.subTest(description):
                self.spawn(parameters)
                path = ROOT if keystore is None else f"{ROOT}/{keystore}"
                body = GLib.Variant("(i)" if args == (1,) else "(s)", args)
                self.assert_answer(self.call(method, body, path), expected)
                self.doCleanups()

    def test_answers_file(self):
        """The default answers come from answers.ini, not from the template itself."""
        changed = os.path.join(self.answers_dir.name, "changed.ini")
        with open(self.answers, encoding="utf-8") as original, \
                open(changed, "w", encoding="utf-8") as copy:
            copy.write(original.read().replace("separator=|", "separator=+"))
        server, _ = self.spawn_server_template(TEMPLATE, {"answers": changed},
                                               stdout=subprocess.DEVNULL)
        self.addCleanup(server.wait, TIMEOUT)
        self.addCleanup(server.terminate)
        result = self.call("ECSign", GLib.Variant("(ssay)", ("pair-7", "sha256", b"\x01")))
        self.assertEqual(bytes(result[0]), b"ECSign:pair-7+sha256+\x01")

    def test_control(self):
        """The control methods, each followed by a call that shows its effect; Reset between."""
        mock = self.spawn({"keystores": dbus.Array([], signature="s")})
        digest = GLib.Variant("(ssay)", ("pair-7", "sha256", b"\x01\x02"))
        cases = [
            ("SetReply", [("SetReply", "GetReferenceKey", "('ref-2',)")],
             "GetReferenceKey", GLib.Variant("(s)", ("k",)), ("ref-2",)),
            ("SetReply of bytes", [("SetReply", "ECSign", "([byte 0x30],)")],
             "ECSign", digest, ([0x30],)),
            ("SetError", [("SetError", "ECSign", "MissingKey", "no key pair-7")],
             "ECSign", digest, Fails(ERROR + "MissingKey", "no key pair-7")),
            ("SetError without message", [("SetError", "ECSign", "Internal", "")],
             "ECSign", digest, Fails(ERROR + "Internal", ERROR + "Internal")),
            ("SetError after SetReply", [("SetReply", "ECSign", "([byte 0x30],)"),
                                         ("SetError", "ECSign", "Internal", "x")],
             "ECSign", digest, Fails(ERROR + "Internal", "x")),
            ("SetDelay", [("SetDelay", "ProtectKey", 100)],
             "ProtectKey", GLib.Variant("(s)", ("k",)), ("ProtectKey:k",)),
            ("FailWith", [("FailWith", "org.example.Odd", "odd")],
             "ProtectKey", GLib.Variant("(s)", ("k",)), Fails("org.example.Odd", "odd")),
            ("FailWith leaves SetReply", [("FailWith", "org.example.Odd", "odd"),
                                          ("SetReply", "ProtectKey", "('p',)")],
             "ProtectKey", GLib.Variant("(s)", ("k",)), ("p",)),
            ("EchoCalls", [("EchoCalls",)],
             "ProtectKey", GLib.Variant("(s)", ("error:org.example.E rest",)),
             Fails("org.example.E", "error:org.example.E rest")),
            ("EchoCalls, plain", [("EchoCalls",)],
             "ProtectKey", GLib.Variant("(s)", ("k",)), ("ProtectKey:k",)),
            ("Reset forgets", [("SetReply", "ProtectKey", "('p',)"), ("Reset",)],
             "ProtectKey", GLib.Variant("(s)", ("k",)), ("ProtectKey:k",)),
        ]
        for description, controls, method, body, expected in cases:
            with self.subTest(description):
                for name, *args in controls:
                    getattr(mock, name)(*args)
                self.assert_answer(self.call(method, body), expected)
                mock.Reset()

        with self.subTest("AddKeystore"):
            self.assert_answer(self.call("ProtectKey", GLib.Variant("(s)", ("k",)), ROOT + "/v2"),
                               UNKNOWN)
            mock.AddKeystore("v2")
            self.assertEqual(self.call("ProtectKey", GLib.Variant("(s)", ("k",)), ROOT + "/v2"),
                             ("ProtectKey:k",))
            mock.Reset()

        with self.subTest("SetKeystores"):
            mock.SetKeystores(["v3"])
            self.assertEqual(self.call("ProtectKey", GLib.Variant("(s)", ("k",)), ROOT + "/v3"),
                             ("ProtectKey:k",))
            self.assert_answer(self.call("ProtectKey", GLib.Variant("(s)", ("k",)), ROOT + "/v2"),
                               UNKNOWN)
            mock.Reset()

        refused = [
            ("AddKeystore", "a/b", "'a/b' is not a keystore name"),
            ("SetKeystores", ["vault", "k" * 65], "is not a keystore name"),
            ("SetReply", "Frob", "()", "no method 'Frob'"),
            ("SetReply", "ECSign", "('x',)", "is not GVariant text of a ECSign reply"),
            ("SetError", "ECSign", "Nope", "", "'Nope' is neither one of"),
            ("SetDelay", "ECSign", 3600001, "is not a number of milliseconds"),
            ("FailWith", "odd", "x", "Not a D-Bus error name: 'odd'"),
        ]
        for name, *args, message in refused:
            with self.subTest(f"{name} refused"):
                with self.assertRaises(dbus.exceptions.DBusException) as caught:
                    getattr(mock, name)(*args)
                self.assertEqual(caught.exception.get_dbus_name(), INVALID)
                self.assertIn(message, caught.exception.get_dbus_message())

    def test_answers_wait(self):
        """A delayed or held answer holds up no other call."""
        mock = self.spawn({})
        key = GLib.Variant("(s)", ("k",))
        with self.subTest("SetDelay"):
            mock.SetDelay("GetReferenceKey", 3600000)
            delayed = Pending(self.connection, ROOT, "GetReferenceKey", key)
            self.assertEqual(self.call("ProtectKey", key), ("ProtectKey:k",))
            self.assertIsNone(delayed.result)
        with self.subTest("HoldAnswers"):
            mock.HoldAnswers()
            held = Pending(self.connection, ROOT, "ProtectKey", key)
            mock.SetReply("ProtectKey", "('at release',)")
            # Sent after it on the same connection, and answered.
            Pending(self.connection, ROOT, "GetCalls", None, dbusmock.MOCK_IFACE).wait()
            self.assertIsNone(held.result)
            mock.ReleaseAnswers()
            self.assertEqual(held.wait(), ("at release",))
        with self.subTest("Reset fails what is held"):
            mock.HoldAnswers()
            held = Pending(self.connection, ROOT, "ProtectKey", key)
            Pending(self.connection, ROOT, "GetCalls", None, dbusmock.MOCK_IFACE).wait()
            mock.Reset()
            self.assert_answer(held.wait(),
                               Fails("org.freedesktop.DBus.Error.Failed", "The mock was reset"))
        with self.subTest("calls recorded"):
            calls = [str(c[1]) for c in mock.GetCalls()]
            self.assertEqual([c for c in calls if c in ("GetReferenceKey", "ProtectKey")],
                             ["GetReferenceKey", "ProtectKey", "ProtectKey", "ProtectKey"])


if __name__ == "__main__":
    unittest.main()
