// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A Vala program built against keystore-1.vapi and keystore-async-1.vapi, run
// by gi-runner against the mock: it catches a service error by its code,
// from a blocking call and from an asynchronous one.

// The asynchronous form: true when it fails as the blocking one does.
async bool catches_async () {
    try {
        string output;
        yield Keystore.get_reference_key_async (
            "error:com.zelk.Keystore1.Error.MissingKey no such key", null, out output);
        stderr.printf ("FAIL: no error from the asynchronous call, answer %s\n", output);
    } catch (Keystore.Error.MISSING_KEY e) {
        print ("ok: yield caught Keystore.Error.MISSING_KEY: %s\n", e.message);
        return true;
    } catch (GLib.Error e) {
        stderr.printf ("FAIL: yield caught %s (%s, %d) instead\n", e.message, e.domain.to_string (), e.code);
    }
    return false;
}

int main () {
    try {
        var mock = new DBusConnection.for_address_sync (
            Environment.get_variable ("DBUS_SYSTEM_BUS_ADDRESS"),
            DBusConnectionFlags.AUTHENTICATION_CLIENT | DBusConnectionFlags.MESSAGE_BUS_CONNECTION);
        // Every call is answered from its arguments; "error:NAME ..." fails with NAME.
        mock.call_sync ("com.zelk.Keystore1", "/org/libkeystore/Mock", "org.libkeystore.Mock",
                        "EchoCalls", null, null, DBusCallFlags.NO_AUTO_START, -1);
    } catch (GLib.Error e) {
        stderr.printf ("mock: %s\n", e.message);
        return 1;
    }

    try {
        string output;
        Keystore.get_reference_key ("error:com.zelk.Keystore1.Error.MissingKey no such key",
                                    out output);
        stderr.printf ("FAIL: no error, answer %s\n", output);
        return 1;
    } catch (Keystore.Error.MISSING_KEY e) {
        print ("ok: caught Keystore.Error.MISSING_KEY: %s\n", e.message);
    } catch (GLib.Error e) {
        stderr.printf ("FAIL: caught %s (%s, %d) instead\n", e.message, e.domain.to_string (), e.code);
        return 1;
    }

    try {
        uint8[] signature;
        Keystore.ec_sign ("k", "p", { 0, 1 }, out signature);
        if (signature.length != "ECSign:k|p|".length + 2 || signature[signature.length - 2] != 0) {
            stderr.printf ("FAIL: %d bytes back\n", signature.length);
            return 1;
        }
        print ("ok: %d bytes back\n", signature.length);
    } catch (GLib.Error e) {
        stderr.printf ("FAIL: %s\n", e.message);
        return 1;
    }

    var loop = new MainLoop ();
    bool caught = false;
    catches_async.begin ((source, result) => {
        caught = catches_async.end (result);
        loop.quit ();
    });
    // Bounded: the mock answers at once.
    var timeout = Timeout.add_seconds (20, () => {
        stderr.printf ("FAIL: no answer to the asynchronous call\n");
        loop.quit ();
        return Source.REMOVE;
    });
    loop.run ();
    Source.remove (timeout);
    return caught ? 0 : 1;
}
