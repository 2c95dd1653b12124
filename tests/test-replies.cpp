// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The unpackers copy a reply's result out for the caller, and turn away a
// reply of any other type without touching the outputs, whatever delivered it.
#include "operations.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The same text serves as parser input and as the label of a failed check.
struct ReplyCase {
  const char *reply;  // GVariant text format
  bool accepted;
};

// A sentinel that no successful unpacking leaves in place.
gchar untouched_text[] = "untouched";
// Static storage, which must not reach g_free(): the test takes ownership of the output only for
// accepted replies.
guint8 untouched_bytes[] = {0xee};

// Only a tuple of exactly one string passes, empty or not. An object path or a string boxed in a
// variant fails, though its text looks the same.
const ReplyCase kTextCases[] = {
    {"('handle-1',)", true}, {"('',)", true},       {"(@ay [0x61],)", false}, {"'handle-1'", false},
    {"('a', 'b')", false},   {"(@o '/a',)", false}, {"(<'a'>,)", false},      {"()", false},
};

// The @ay annotations matter: without one, [0, 1, 2] would parse as an array of 32-bit integers.
const ReplyCase kBytesCases[] = {
    {"(@ay [0, 1, 2],)", true},    {"(@ay [],)", true},
    {"('abc',)", false},           {"@ay [0, 1]", false},
    {"(@ay [0], @ay [1])", false}, {"(@an [1],)", false},
    {"(@aay [[1]],)", false},      {"()", false},
};

// The caller owns the returned reference; no expected type is passed, so the text alone decides
// it.
GVariant *parse(const char *text) {
  g_autoptr(GError) error = nullptr;
  GVariant *value = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error->message;
  return value;
}

// A null error does not match either, so a refusal that sets no error fails here.
void expect_refused(const char *reply, GError *error) {
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << reply;
}

TEST(Replies, TextReplyCopiedOrRefused) {
  for (const ReplyCase &c : kTextCases) {
    g_autoptr(GVariant) reply = parse(c.reply);
    gchar *output = untouched_text;
    g_autoptr(GError) error = nullptr;
    gboolean ok = keystore::unpack_text_reply(reply, &output, &error);
    EXPECT_EQ(ok, c.accepted) << c.reply;
    if (c.accepted) {
      g_autofree gchar *copy = output;
      EXPECT_EQ(error, nullptr) << c.reply;
      g_autoptr(GVariant) text = g_variant_get_child_value(reply, 0);
      EXPECT_STREQ(copy, g_variant_get_string(text, nullptr)) << c.reply;
      // This compares addresses where the check above compares contents: equal text at another
      // address means a real copy.
      EXPECT_NE(copy, g_variant_get_string(text, nullptr)) << c.reply;
    } else {
      expect_refused(c.reply, error);
      EXPECT_EQ(output, untouched_text) << c.reply;
    }
    // A caller that discards the text is answered the same way.
    g_autoptr(GError) discard_error = nullptr;
    EXPECT_EQ(keystore::unpack_text_reply(reply, nullptr, &discard_error), c.accepted) << c.reply;
  }
}

TEST(Replies, BytesReplyCopiedOrRefused) {
  for (const ReplyCase &c : kBytesCases) {
    g_autoptr(GVariant) reply = parse(c.reply);
    guint8 *output = untouched_bytes;
    // No accepted case has 77 bytes (they have 3 and 0), so a length left unset shows.
    gsize output_len = 77;
    g_autoptr(GError) error = nullptr;
    gboolean ok = keystore::unpack_bytes_reply(reply, &output, &output_len, &error);
    EXPECT_EQ(ok, c.accepted) << c.reply;
    if (c.accepted) {
      g_autofree guint8 *copy = output;
      EXPECT_EQ(error, nullptr) << c.reply;
      g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
      gsize length = 0;
      const void *data = g_variant_get_fixed_array(bytes, &length, 1);
      // Fatal on mismatch, because memcmp() below would otherwise read past a shorter copy.
      ASSERT_EQ(output_len, length) << c.reply;
      // GLib returns a null pointer for an empty array, so comparing addresses could not tell a
      // copy here.
      if (length == 0) {
        EXPECT_EQ(copy, nullptr);
      } else {
        EXPECT_NE(copy, data);
        EXPECT_EQ(memcmp(copy, data, length), 0) << c.reply;
      }
    } else {
      expect_refused(c.reply, error);
      EXPECT_EQ(output, untouched_bytes) << c.reply;
      EXPECT_EQ(output_len, 77u) << c.reply;
    }
  }
}

}  // namespace
