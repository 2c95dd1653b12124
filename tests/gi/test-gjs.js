// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The library from gjs, run by gi-runner against the mock: results, and
// errors that match as Keystore.Error.
const {Gio, GLib, Keystore} = imports.gi;
const System = imports.system;

let failures = 0;
function check(condition, what) {
    print(`${condition ? 'ok' : 'FAIL'}: ${what}`);
    if (!condition)
        failures++;
}

function caught(call) {
    try {
        call();
    } catch (e) {
        return e;
    }
    return null;
}

const mock = Gio.DBusConnection.new_for_address_sync(
    GLib.getenv('DBUS_SYSTEM_BUS_ADDRESS'),
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    null, null);
// Every call is answered from its arguments; "error:NAME ..." fails with NAME.
mock.call_sync('com.zelk.Keystore1', '/org/libkeystore/Mock', 'org.libkeystore.Mock',
    'EchoCalls', null, null, Gio.DBusCallFlags.NO_AUTO_START, -1, null);

const [ok, text] = Keystore.get_reference_key('k');
check(ok === true && text === 'GetReferenceKey:k', 'a text result comes with true');

const [signed, bytes] = Keystore.ec_sign('k', 'p', new Uint8Array([0, 1]));
check(signed === true && bytes instanceof Uint8Array, 'a byte result is a Uint8Array');
check(bytes.length === 'ECSign:k|p|'.length + 2 && bytes[bytes.length - 2] === 0,
    'zero bytes pass both ways');

const missing = caught(() =>
    Keystore.get_reference_key('error:com.zelk.Keystore1.Error.MissingKey no such key'));
check(missing instanceof Keystore.Error, 'a service error is a Keystore.Error');
check(missing !== null && missing.matches(Keystore.Error, Keystore.Error.MISSING_KEY),
    'it matches its code');
check(missing !== null && missing.code === Keystore.Error.MISSING_KEY, 'its code is MISSING_KEY');

const refused = caught(() => Keystore.protect_key('k', 'no-such'));
check(refused instanceof Keystore.Error &&
    refused.matches(Keystore.Error, Keystore.Error.NO_SUCH_KEYSTORE),
    'a refused keystore name is Keystore.Error.NO_SUCH_KEYSTORE');

const closed = caught(() =>
    Keystore.delete_key('error:org.freedesktop.DBus.Error.AccessDenied no'));
check(closed instanceof GLib.Error && !(closed instanceof Keystore.Error) &&
    closed.matches(Gio.DBusError, Gio.DBusError.ACCESS_DENIED),
    'a bus error keeps its own domain');

System.exit(failures === 0 ? 0 : 1);
