// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "message-size.h"

#include <cstring>

namespace keystore {
namespace {

constexpr gsize align(gsize offset, gsize alignment) {
  return (offset + alignment - 1) & ~(alignment - 1);
}

// `offset` plus `length`, or G_MAXSIZE where that would overflow; the
// alignments below then stay at G_MAXSIZE too.
constexpr gsize add(gsize offset, gsize length) {
  return length > G_MAXSIZE - offset ? G_MAXSIZE : offset + length;
}

// Offset just past `argument` when it is marshalled starting at `offset`: a
// 4-aligned length, then the bytes, then a text's terminating zero.
gsize wire_end(const Argument &argument, gsize offset) {
  if (offset > G_MAXSIZE - 8)
    return G_MAXSIZE;
  offset = add(align(offset, 4) + 4, argument.length);
  return argument.type == Argument::Type::kText ? add(offset, 1) : offset;
}

// A header field is a struct (code byte, variant) and starts 8-aligned: the
// code, the one-letter signature of the variant, then the value.
gsize string_field_size(const gchar *value) { return align(4 + 4 + std::strlen(value) + 1, 8); }

gsize signature_field_size(gsize signature_length) {
  return align(4 + 1 + signature_length + 1, 8);
}

}  // namespace

gsize method_call_size(const gchar *destination, const gchar *path, const gchar *interface,
                       const gchar *method, std::span<const Argument> arguments) {
  // Twelve fixed bytes and the length of the field array; the body then
  // starts 8-aligned, which the rounded field sizes account for. The body's
  // signature holds "s" or "ay" per argument.
  gsize signature_length = 0;
  gsize body = 0;
  for (const Argument &argument : arguments) {
    signature_length += argument.type == Argument::Type::kText ? 1 : 2;
    body = wire_end(argument, body);
  }
  gsize header = 16 + string_field_size(path) + string_field_size(interface) +
                 string_field_size(method) + string_field_size(destination) +
                 signature_field_size(signature_length);
  return add(header, body);
}

bool check_argument_size(const char *name, gsize length, GError **error) {
  if (length > kMaxMessageSize) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                "Argument '%s' exceeds the bus limit of %" G_GSIZE_FORMAT " bytes", name,
                kMaxMessageSize);
    return false;
  }
  return true;
}

}  // namespace keystore
