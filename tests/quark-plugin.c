// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A plugin that evaluates KEYSTORE_ERROR before anything else in its process
// does, and is then unloaded.
#include <keystore.h>

GQuark quark_plugin_error_domain(void);

GQuark quark_plugin_error_domain(void) { return KEYSTORE_ERROR; }
