// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The error domain's quark outlives the module that first evaluated it: GLib
// must hold a copy of its name, not a pointer into a plugin that has since
// been unloaded. Its own process, so that the plugin is the first to see it.
#include <dlfcn.h>

#include "library-test.h"

using namespace keystore_test;

namespace {

TEST(ErrorDomain, OutlivesAnUnloadedPluginThatNamedItFirst) {
  const char *plugin_path = g_getenv("KEYSTORE_TEST_QUARK_PLUGIN");
  ASSERT_NE(plugin_path, nullptr) << "KEYSTORE_TEST_QUARK_PLUGIN is not set";
  void *plugin = dlopen(plugin_path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  auto domain_of_plugin =
      reinterpret_cast<GQuark (*)()>(dlsym(plugin, "quark_plugin_error_domain"));
  ASSERT_NE(domain_of_plugin, nullptr) << dlerror();
  const GQuark domain = domain_of_plugin();
  ASSERT_EQ(dlclose(plugin), 0) << dlerror();

  // A refused keystore name: the library raises the error itself.
  GError *error = nullptr;
  EXPECT_FALSE(keystore_protect_key("k", "not a name", nullptr, &error));
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, domain);
  EXPECT_EQ(error->domain, KEYSTORE_ERROR);
  EXPECT_STREQ(g_quark_to_string(error->domain), "keystore_dbus_error");
  EXPECT_EQ(error->code, KEYSTORE_ERROR_NO_SUCH_KEYSTORE);
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kNoBus); }
