// SPDX-License-Identifier: LGPL-2.1-or-later
#include "message-size.h"

#include <cstring>

namespace keystore {
namespace {

constexpr gsize align(gsize offset, gsize alignment) {
  return (offset + alignment - 1) & ~(alignment - 1);
}

gsize wire_alignment(const GVariantType *type) {
  switch (g_variant_type_peek_string(type)[0]) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:  // b i u h s o a
      return 4;
  }
}

// Offset just past `value` when it is marshalled starting at `offset`.
gsize wire_end(GVariant *value, gsize offset) {
  const GVariantType *type = g_variant_get_type(value);
  switch (g_variant_type_peek_string(type)[0]) {
    case 'y':
      return offset + 1;
    case 'n':
    case 'q':
      return align(offset, 2) + 2;
    case 'b':  // a boolean is four bytes on the wire
    case 'i':
    case 'u':
    case 'h':
      return align(offset, 4) + 4;
    case 'x':
    case 't':
    case 'd':
      return align(offset, 8) + 8;
    case 's':
    case 'o': {
      gsize length = 0;
      g_variant_get_string(value, &length);
      return align(offset, 4) + 4 + length + 1;
    }
    case 'g': {
      gsize length = 0;
      g_variant_get_string(value, &length);
      return offset + 1 + length + 1;
    }
    case 'v': {
      g_autoptr(GVariant) child = g_variant_get_variant(value);
      gsize signature_length = std::strlen(g_variant_get_type_string(child));
      return wire_end(child, offset + 1 + signature_length + 1);
    }
    case 'a': {
      const GVariantType *element = g_variant_type_element(type);
      gsize count = g_variant_n_children(value);
      offset = align(align(offset, 4) + 4, wire_alignment(element));
      if (g_variant_type_equal(element, G_VARIANT_TYPE_BYTE))
        return offset + count;
      for (gsize i = 0; i < count; i++) {
        g_autoptr(GVariant) child = g_variant_get_child_value(value, i);
        offset = wire_end(child, offset);
      }
      return offset;
    }
    case '(':
    case '{': {
      offset = align(offset, 8);
      gsize count = g_variant_n_children(value);
      for (gsize i = 0; i < count; i++) {
        g_autoptr(GVariant) child = g_variant_get_child_value(value, i);
        offset = wire_end(child, offset);
      }
      return offset;
    }
    default:  // maybe types have no wire form; GDBus refuses them itself
      return offset;
  }
}

// A header field is a struct (code byte, variant) and starts 8-aligned: the
// code, the one-letter signature of the variant, then the value.
gsize string_field_size(const gchar *value) { return align(4 + 4 + std::strlen(value) + 1, 8); }

gsize signature_field_size(gsize signature_length) {
  return align(4 + 1 + signature_length + 1, 8);
}

}  // namespace

gsize method_call_size(const gchar *destination, const gchar *path, const gchar *interface,
                       const gchar *method, GVariant *body) {
  // Twelve fixed bytes and the length of the field array; the body then
  // starts 8-aligned, which the rounded field sizes account for. The body's
  // signature is its tuple type without the parentheses.
  gsize header = 16 + string_field_size(path) + string_field_size(interface) +
                 string_field_size(method) + string_field_size(destination) +
                 signature_field_size(std::strlen(g_variant_get_type_string(body)) - 2);
  return header + wire_end(body, 0);
}

}  // namespace keystore
