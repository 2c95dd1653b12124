// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's copy of a call's arguments is wiped before it is freed, in
// both forms: seen through an interposed explicit_bzero, which notes each
// secret a wipe covers in whole before it zeroes.
//
// Fortified headers make explicit_bzero an inline function, which could not
// be defined here.
#undef _FORTIFY_SOURCE

#include <keystore-async.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "library-test.h"

using namespace keystore_test;

namespace {

std::mutex watch_mutex;
// The secrets looked for, and whether a wipe has covered each.
std::vector<std::string> watched;
std::vector<bool> wiped;

// Not const: glibc declares the range write-only, and GCC would take a
// const pointer to it for a read of uninitialised memory.
void note_wipe(void *data, size_t size) {
  const std::string_view range(static_cast<const char *>(data), size);
  std::lock_guard<std::mutex> lock(watch_mutex);
  for (size_t i = 0; i < watched.size(); i++) {
    if (range.find(watched[i]) != std::string_view::npos)
      wiped[i] = true;
  }
}

}  // namespace

// Takes the place of glibc's for the whole process, the libraries' calls
// included; the last reference to a body may go in GDBus's worker thread.
extern "C" void explicit_bzero(void *data, size_t size) noexcept {
  note_wipe(data, size);
  memset(data, 0, size);
  asm volatile("" : : "r"(data) : "memory");
}

// What a library built with _FORTIFY_SOURCE calls instead.
extern "C" void __explicit_bzero_chk(void *data, size_t size, size_t) {
  explicit_bzero(data, size);
}

namespace {

void watch(const std::vector<std::string> &secrets) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  watched = secrets;
  wiped.assign(secrets.size(), false);
}

bool all_wiped() {
  std::lock_guard<std::mutex> lock(watch_mutex);
  return std::find(wiped.begin(), wiped.end(), false) == wiped.end();
}

bool was_wiped(size_t i) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  return wiped[i];
}

// Fresh for each case, so that no earlier wipe counts: two texts, and two
// byte strings with zero bytes inside, which a text's copy would stop at.
std::string random_text() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(48, '\0');
  for (char &c : text)
    c = letters[g_random_int_range(0, sizeof letters - 1)];
  return text;
}

std::string random_bytes() {
  std::string bytes(48, '\0');
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = i % 8 == 3 ? '\0' : static_cast<char>(g_random_int_range(1, 256));
  return bytes;
}

const char *const kNames[] = {"param1", "param2", "data1", "data2"};

// One form of aes_encrypt, with the four arguments; true if it succeeded.
using Form = bool (*)(const std::vector<std::string> &a);

bool blocking(const std::vector<std::string> &a) {
  guint8 *output = nullptr;
  gsize output_len = 0;
  GError *error = nullptr;
  const bool ok = keystore_aes_encrypt(a[0].c_str(), a[1].c_str(), bytes_of(a[2]), a[2].size(),
                                       bytes_of(a[3]), a[3].size(), &output, &output_len, &error);
  BytePtr owned(output);
  ErrorPtr owned_error(error);
  EXPECT_EQ(error, nullptr) << error->message;
  return ok;
}

bool asynchronous(const std::vector<std::string> &a) {
  GAsyncResult *result = nullptr;
  keystore_aes_encrypt_async(
      a[0].c_str(), a[1].c_str(), bytes_of(a[2]), a[2].size(), bytes_of(a[3]), a[3].size(), nullptr,
      [](GObject *, GAsyncResult *r, gpointer data) {
        *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(r));
      },
      &result);
  if (!wait_until("the answer", [&] { return result != nullptr; }))
    return false;
  ObjectPtr<GAsyncResult> owned_result(result);
  guint8 *output = nullptr;
  gsize output_len = 0;
  GError *error = nullptr;
  const bool ok = keystore_aes_encrypt_finish(result, &output, &output_len, &error);
  BytePtr owned(output);
  ErrorPtr owned_error(error);
  EXPECT_EQ(error, nullptr) << error->message;
  return ok;
}

struct Case {
  const char *name;
  Form form;
};

const Case kCases[] = {
    {"Blocking", blocking},
    {"Async", asynchronous},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class BodyWipe : public MockTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BodyWipe, EveryArgumentIsWipedWhenTheBodyGoes) {
  mock::reply_with(g_variant_new("(@ay)", byte_array("ciphertext")));
  const std::vector<std::string> arguments = {random_text(), random_text(), random_bytes(),
                                              random_bytes()};
  watch(arguments);
  ASSERT_TRUE(GetParam().form(arguments));
  ASSERT_EQ(mock::calls().size(), 1u);
  // The body's last reference may be GDBus's, once it has written the call.
  wait_until("every argument's copy to be wiped", all_wiped);
  for (size_t i = 0; i < arguments.size(); i++)
    EXPECT_TRUE(was_wiped(i)) << kNames[i] << " was freed unwiped, or never freed";
}

INSTANTIATE_TEST_SUITE_P(Forms, BodyWipe, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
