#include "platform/curl_library.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace korvex {
namespace {

constexpr const char* kGnutlsQuiet = "GNUTLS_NO_IMPLICIT_INIT";

// The quiet load changes the environment only while libcurl loads: programs started
// later (the tunnel's ssh, a browser) must get GnuTLS's usual start-up, or the user's
// own choice.
TEST(CurlLibrary, QuietLoadLeavesTheEnvironmentAsItWas) {
  for (const char* before : {static_cast<const char*>(nullptr), "0", "1"}) {
    SCOPED_TRACE(before != nullptr ? before : "(unset)");
    if (before != nullptr) {
      ::setenv(kGnutlsQuiet, before, 1);
    } else {
      ::unsetenv(kGnutlsQuiet);
    }
    load_curl_library_now(/*quiet_gnutls=*/true);
    const char* after = ::getenv(kGnutlsQuiet);
    if (before == nullptr) {
      EXPECT_EQ(after, nullptr);
    } else {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, before);
    }
  }
  ::unsetenv(kGnutlsQuiet);
  Outcome<const CurlCalls*> calls = curl_calls();
  ASSERT_TRUE(calls.ok()) << calls.error();
}

}  // namespace
}  // namespace korvex
