// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What every fuzz target shares: logging is a failure, and so is a property
// that does not hold.
#pragma once

// Makes any GLib log message end the process, so that a library that logs
// shows up as a crash. Call once, before anything else touches GLib.
void abort_on_glib_log();

// Ends the process with `what` when `condition` is false.
void require(bool condition, const char *what);
