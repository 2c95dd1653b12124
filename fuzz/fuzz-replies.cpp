// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Any GVariant of any type, as a reply to unpack: the library returns the
// string or the bytes it holds, or FALSE with an error and the outputs left
// alone. It never crashes, reads out of bounds, leaks or logs.
//
// Input: one byte of flags, one byte giving the length of a type string, the
// type string, then the serialised value. Flag 1 asks for the value's normal
// form, which is what GDBus delivers; without it the value is the raw,
// possibly non-normal data, as a hostile peer might shape it. A type string
// that is not one definite type selects one of a fixed set instead.
#include "fuzz-support.h"
#include "operations.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr const char *kFallbackTypes[] = {
    "(s)", "(ay)", "s", "ay", "(ss)", "(say)", "(v)", "v", "(as)", "(aay)", "(o)", "(ms)", "()",
};
constexpr guint8 kNormalForm = 1;

const gchar *pick_type(const std::string &type_string, guint8 flags) {
  if (g_variant_type_string_is_valid(type_string.c_str()) &&
      g_variant_type_is_definite(G_VARIANT_TYPE(type_string.c_str())))
    return type_string.c_str();
  return kFallbackTypes[(flags >> 1) % G_N_ELEMENTS(kFallbackTypes)];
}

bool has_type(GVariant *value, const char *type) {
  return strcmp(g_variant_get_type_string(value), type) == 0;
}

bool refused(GError *error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
}

void check_text(GVariant *reply) {
  gchar untouched[] = "untouched";
  gchar *output = untouched;
  g_autoptr(GError) error = nullptr;
  gboolean ok = keystore::unpack_text_reply(reply, &output, &error);
  require(ok == has_type(reply, "(s)"), "a text reply is taken exactly when it is of type (s)");
  if (!ok) {
    require(refused(error) && output == untouched, "a refused text reply leaves the output alone");
  } else {
    g_autofree gchar *text = output;
    g_autoptr(GVariant) child = g_variant_get_child_value(reply, 0);
    require(error == nullptr && text != untouched && g_utf8_validate(text, -1, nullptr) &&
                strcmp(text, g_variant_get_string(child, nullptr)) == 0,
            "a text reply gives a copy of its valid string");
  }

  g_autoptr(GError) discard_error = nullptr;
  require(keystore::unpack_text_reply(reply, nullptr, &discard_error) == ok,
          "a discarded text is unpacked the same way");
}

void check_bytes(GVariant *reply) {
  guint8 untouched[] = {0xee};
  guint8 *output = untouched;
  gsize output_len = 77;
  g_autoptr(GError) error = nullptr;
  gboolean ok = keystore::unpack_bytes_reply(reply, &output, &output_len, &error);
  require(ok == has_type(reply, "(ay)"), "a byte reply is taken exactly when it is of type (ay)");
  if (!ok) {
    require(refused(error) && output == untouched && output_len == 77,
            "a refused byte reply leaves the outputs alone");
    return;
  }
  g_autofree guint8 *bytes = output;
  g_autoptr(GVariant) child = g_variant_get_child_value(reply, 0);
  gsize length = 0;
  const void *expected = g_variant_get_fixed_array(child, &length, 1);
  require(error == nullptr && output_len == length &&
              (length == 0 ? bytes == nullptr : memcmp(bytes, expected, length) == 0),
          "a byte reply gives a copy of its bytes, NULL when empty");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  abort_on_glib_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  const guint8 flags = data[0];
  const size_t type_length = std::min<size_t>(data[1], size - 2);
  const std::string type_string(reinterpret_cast<const char *>(data + 2), type_length);
  const size_t offset = 2 + type_length;

  // GBytes copies the data into memory aligned for any type.
  g_autoptr(GBytes) bytes = g_bytes_new(data + offset, size - offset);
  g_autoptr(GVariant) value = g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE(pick_type(type_string, flags)), bytes, FALSE));
  g_autoptr(GVariant) reply =
      (flags & kNormalForm) != 0 ? g_variant_get_normal_form(value) : g_variant_ref(value);

  check_text(reply);
  check_bytes(reply);
  return 0;
}
