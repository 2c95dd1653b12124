#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The library through GObject Introspection from Python, against the mock
service on the harness's private bus (run by gi-runner)."""

import asyncio
import faulthandler
import gc
import os
import threading
import unittest

import gi

gi.require_version("Keystore", "1.0")
from gi.repository import Gio, GLib, Keystore  # noqa: E402

SERVICE = "com.zelk.Keystore1"
ROOT = "/com/zelk/Keystore1"
ERROR_PREFIX = SERVICE + ".Error."

# The eleven error names of the service, with the codes they map to.
ERRORS = [
    ("Command", Keystore.Error.COMMAND),
    ("Init", Keystore.Error.INIT),
    ("NoSuchKeystore", Keystore.Error.NO_SUCH_KEYSTORE),
    ("NoSpaceLeft", Keystore.Error.NO_SPACE_LEFT),
    ("NotSupported", Keystore.Error.NOT_SUPPORTED),
    ("IncompatibleKey", Keystore.Error.INCOMPATIBLE_KEY),
    ("InvalidArgs", Keystore.Error.INVALID_ARGS),
    ("MissingKey", Keystore.Error.MISSING_KEY),
    ("UndeletableKey", Keystore.Error.UNDELETABLE_KEY),
    ("DisabledByPolicy", Keystore.Error.DISABLED_BY_POLICY),
    ("Internal", Keystore.Error.INTERNAL),
]

# One call of each function, with the method it makes and the kind of result.
CALLS = [
    ("ProtectKey", str, lambda: Keystore.protect_key("in", None)),
    ("GenerateKeyPair", str, lambda: Keystore.generate_key_pair("in", None)),
    ("ProtectAesKey", str, lambda: Keystore.protect_aes_key(b"in", None)),
    ("DeleteKey", None, lambda: Keystore.delete_key("in")),
    ("GetReferenceKey", str, lambda: Keystore.get_reference_key("in")),
    ("GetCertificateChain", str, lambda: Keystore.get_certificate_chain("in")),
    ("RSADecrypt", bytes, lambda: Keystore.rsa_decrypt("in", "p", b"d")),
    ("ECSign", bytes, lambda: Keystore.ec_sign("in", "p", b"d")),
    ("ECDeriveKey", bytes, lambda: Keystore.ec_derive_key("in", "p", b"d")),
    ("AesEncrypt", bytes, lambda: Keystore.aes_encrypt("in", "p", b"d", b"e")),
    ("AesDecrypt", bytes, lambda: Keystore.aes_decrypt("in", "p", b"d", b"e")),
]


class Mock:
    """The mock's controls, over a connection of the test's own."""

    def __init__(self):
        self.connection = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None,
            None,
        )

    def control(self, method, args=None, timeout_ms=-1):
        return self.connection.call_sync(
            SERVICE, "/org/libkeystore/Mock", "org.libkeystore.Mock", method, args,
            None, Gio.DBusCallFlags.NO_AUTO_START, timeout_ms, None,
        )

    def reset(self):
        self.control("Reset")

    def reply_with(self, signature, *values):
        self.control("ReplyWith", GLib.Variant("(v)", (GLib.Variant(signature, values),)))

    def fail_with(self, name, message):
        self.control("FailWith", GLib.Variant("(ss)", (name, message)))

    def wait_for_calls(self, count):
        """Returns once the mock has received `count` calls since the last
        reset; fails within a bound shorter than the test's 30 s."""
        self.control("WaitForCalls", GLib.Variant("(u)", (count,)), 20000)

    def calls(self):
        """(path, method) of each call received since the last reset."""
        return [(path, method) for path, _, method, _, _ in self.control("GetCalls").unpack()[0]]

    def body(self, index):
        """The call's arguments, byte arrays as bytes."""
        body = self.control("GetBody", GLib.Variant("(u)", (index,)))
        members = (body.get_child_value(i) for i in range(body.n_children()))
        return tuple(
            m.get_data_as_bytes().get_data() if m.get_type_string() == "ay" else m.unpack()
            for m in members
        )


class BindingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = Mock()

    def setUp(self):
        self.mock.reset()

    def assert_keystore_error(self, context, code, message=None):
        error = context.exception
        self.assertEqual(error.domain, "keystore_dbus_error")
        self.assertEqual(error.code, code)
        self.assertTrue(error.matches(GLib.quark_from_string("keystore_dbus_error"), code))
        if message is not None:
            self.assertEqual(error.message, message)

    def test_results_have_the_shape_of_their_function(self):
        self.mock.control("EchoCalls")
        for method, kind, call in CALLS:
            with self.subTest(method):
                result = call()
                # Every call returns its gboolean too; delete_key only that.
                if kind is None:
                    self.assertIs(result, True)
                    continue
                ok, output = result
                self.assertIs(ok, True)
                self.assertIsInstance(output, kind)
                self.assertTrue(output.startswith(method.encode() if kind is bytes else method))

    def test_bytes_pass_both_ways_with_zero_bytes(self):
        self.mock.control("EchoCalls")
        ok, output = Keystore.aes_encrypt("k", "p", b"\x00a\x00", b"\xff\x00")
        self.assertTrue(ok)
        self.assertEqual(output, b"AesEncrypt:k|p|\x00a\x00|\xff\x00")
        self.assertEqual(
            self.mock.body(0), ("k", "p", b"\x00a\x00", b"\xff\x00")
        )

    def test_empty_results(self):
        self.mock.reply_with("(ay)", b"")
        self.assertEqual(Keystore.ec_sign("k", "p", b""), (True, b""))
        self.mock.reply_with("(s)", "")
        self.assertEqual(Keystore.get_reference_key("k"), (True, ""))

    def test_bytes_and_empty_bytes_are_accepted_as_input(self):
        for data in (b"\x00\x01", b"", bytearray(b"xy")):
            with self.subTest(data=data):
                self.mock.reset()
                self.mock.reply_with("(s)", "handle")
                self.assertEqual(Keystore.protect_aes_key(data, None), (True, "handle"))
                self.assertEqual(self.mock.body(0), (bytes(data),))

    def test_a_str_with_a_zero_byte_arrives_cut_short(self):
        # What the manual warns of: C sees the text up to the zero byte.
        self.mock.control("EchoCalls")
        self.assertEqual(Keystore.get_reference_key("ab\x00cd"), (True, "GetReferenceKey:ab"))

    def test_none_is_the_root_keystore_and_a_name_its_object(self):
        self.mock.control("AddKeystore", GLib.Variant("(s)", ("vault",)))
        self.mock.reply_with("(s)", "handle")
        Keystore.protect_key("k", None)
        Keystore.generate_key_pair("k", "vault")
        self.assertEqual(
            self.mock.calls(),
            [(ROOT, "ProtectKey"), (ROOT + "/vault", "GenerateKeyPair")],
        )

    def test_service_errors_raise_glib_error_with_their_code(self):
        for suffix, code in ERRORS:
            with self.subTest(suffix):
                self.mock.fail_with(ERROR_PREFIX + suffix, "no luck: " + suffix)
                with self.assertRaises(GLib.Error) as context:
                    Keystore.get_reference_key("k")
                self.assert_keystore_error(context, code, "no luck: " + suffix)

    def test_every_function_raises(self):
        self.mock.fail_with(ERROR_PREFIX + "MissingKey", "gone")
        for method, _, call in CALLS:
            with self.subTest(method):
                with self.assertRaises(GLib.Error) as context:
                    call()
                self.assert_keystore_error(context, Keystore.Error.MISSING_KEY, "gone")

    def test_refused_keystore_name(self):
        for name in ("", "no-such", "a" * 65):
            with self.subTest(name=name):
                with self.assertRaises(GLib.Error) as context:
                    Keystore.protect_key("k", name)
                self.assert_keystore_error(
                    context, Keystore.Error.NO_SUCH_KEYSTORE, "No such keystore"
                )
        self.assertEqual(self.mock.calls(), [])

    def test_a_blocked_call_lets_other_threads_run(self):
        # The call waits on a service that never answers; another thread sees
        # it arrive and then ends it by closing the connection it waits on.
        # Were the lock held through the call, that thread could not run.
        self.mock.control("IgnoreCalls")
        bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
        bus.set_exit_on_close(False)
        closed = []
        bus.connect("closed", lambda *_: closed.append(True))
        helper = threading.Thread(target=self.close_once_called, args=(bus,))
        helper.start()
        with self.assertRaises(GLib.Error) as raised:
            Keystore.get_reference_key("k")
        helper.join()
        self.assertTrue(raised.exception.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CLOSED))
        # GLib drops its own reference once "closed" is dispatched here; after
        # that, and ours, the next call connects anew.
        context = GLib.MainContext.default()
        while not closed:
            context.iteration(True)
        del bus
        gc.collect()
        self.mock.reply_with("(s)", "again")
        self.assertEqual(Keystore.get_reference_key("k"), (True, "again"))

    def close_once_called(self, bus):
        self.mock.wait_for_calls(1)
        bus.close_sync(None)


class AsyncTest(unittest.IsolatedAsyncioTestCase):
    """The _async and _finish pairs, awaited from asyncio. A GLib main loop in
    a thread of its own runs their callbacks, in the default main context."""

    @classmethod
    def setUpClass(cls):
        cls.mock = Mock()
        cls.glib_loop = GLib.MainLoop()
        cls.glib_thread = threading.Thread(target=cls.glib_loop.run)
        cls.glib_thread.start()

    @classmethod
    def tearDownClass(cls):
        # From within the loop, so that it cannot come before run().
        GLib.idle_add(cls.glib_loop.quit)
        cls.glib_thread.join()

    def setUp(self):
        self.mock.reset()

    @staticmethod
    async def call(start, finish, *args):
        loop = asyncio.get_running_loop()
        future = loop.create_future()

        def done(_source, result, *_):
            try:
                loop.call_soon_threadsafe(future.set_result, finish(result))
            except GLib.Error as error:
                loop.call_soon_threadsafe(future.set_exception, error)

        start(*args, None, done)
        return await future

    async def test_a_call_is_awaited(self):
        self.mock.control("EchoCalls")
        self.assertEqual(
            await self.call(
                Keystore.get_reference_key_async, Keystore.get_reference_key_finish, "k"
            ),
            (True, "GetReferenceKey:k"),
        )
        self.assertEqual(
            await self.call(Keystore.ec_sign_async, Keystore.ec_sign_finish, "k", "p", b"\x00"),
            (True, b"ECSign:k|p|\x00"),
        )
        with self.assertRaises(GLib.Error) as raised:
            await self.call(
                Keystore.delete_key_async,
                Keystore.delete_key_finish,
                "error:com.zelk.Keystore1.Error.UndeletableKey kept",
            )
        self.assertEqual(
            (raised.exception.domain, raised.exception.code),
            ("keystore_dbus_error", Keystore.Error.UNDELETABLE_KEY),
        )


if __name__ == "__main__":
    # A call that kept the lock would hang this process; end it with the
    # threads' stacks before meson's 30 s timeout ends it without them.
    faulthandler.dump_traceback_later(25, exit=True)
    unittest.main(verbosity=2)
