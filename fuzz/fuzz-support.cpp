// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fuzz-support.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace {

GLogWriterOutput abort_on_structured_log(GLogLevelFlags, const GLogField *fields, gsize n_fields,
                                         gpointer) {
  for (gsize i = 0; i < n_fields; i++) {
    // A negative length marks a zero-terminated value; one with an explicit length may lack the
    // terminator %s needs, so it goes unprinted, but the process still aborts.
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      fprintf(stderr, "GLib logged: %s\n", static_cast<const char *>(fields[i].value));
  }
  abort();
}

void abort_on_log(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer) {
  fprintf(stderr, "GLib logged: %s: %s\n", domain != nullptr ? domain : "", message);
  abort();
}

}  // namespace

void abort_on_glib_log() {
  // g_log_structured() goes straight to the writer, g_log() to the default handler, so both are
  // replaced. GLib lets a program set the writer only once.
  g_log_set_writer_func(abort_on_structured_log, nullptr, nullptr);
  g_log_set_default_handler(abort_on_log, nullptr);
}

void require(bool condition, const char *what) {
  // Unlike assert(), this check stays active when NDEBUG is defined.
  if (!condition) {
    fprintf(stderr, "property failed: %s\n", what);
    abort();
  }
}
