// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A Vala program as a user of the installed blocking library writes it,
// built with valac --pkg keystore-1 alone: protects the key given as its first
// argument in the keystore given as its second, and prints the handle.
int main (string[] args) {
    if (args.length != 3) {
        stderr.printf ("usage: %s KEY KEYSTORE\n", args[0]);
        return 2;
    }
    try {
        string handle;
        Keystore.protect_key (args[1], args[2], out handle);
        print ("%s\n", handle);
    } catch (Keystore.Error.NO_SUCH_KEYSTORE e) {
        stderr.printf ("no keystore named %s\n", args[2]);
        return 1;
    } catch (GLib.Error e) {
        stderr.printf ("%s\n", e.message);
        return 1;
    }
    return 0;
}
