#include "shell/roles.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shell/test_endpoints.hpp"

namespace korvex {
namespace {

TEST(Roles, DaemonAnywhereSelectsTheBackground) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{}, false},
      {{"--daemon"}, true},
      {{"extra", "--daemon"}, true},
      {{"a", "b", "--daemon", "c"}, true},
      {{"--Daemon"}, false},
      {{"--daemon=1"}, false},
      {{"--daemon "}, false},
      {{"-daemon"}, false},
  };
  for (const auto& [args, background] : cases) {
    EXPECT_EQ(is_background_role(args), background) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(wants_set_web_password({"--daemon", "--set-web-password"}));
  EXPECT_FALSE(wants_set_web_password({"--set-web-password=x"}));
}

TEST(TestEndpoints, EnvironmentReplacesTheProductsValues) {
  struct Case {
    std::map<std::string, std::string> env;
    Endpoints expected;
  };
  Endpoints product;
  Endpoints all;
  all.web_port = 18000;
  all.us = "http://127.0.0.1:1";
  all.global = "http://127.0.0.1:2";
  all.ai = "http://127.0.0.1:3";
  all.probe = "http://127.0.0.1:4/";
  all.tunnel_host = "127.0.0.1";
  const Case cases[] = {
      {{}, product},
      {{{"KORVEX_TEST_WEB_PORT", "18000"},
        {"KORVEX_TEST_US_ENDPOINT", "http://127.0.0.1:1"},
        {"KORVEX_TEST_GLOBAL_ENDPOINT", "http://127.0.0.1:2"},
        {"KORVEX_TEST_AI_ENDPOINT", "http://127.0.0.1:3"},
        {"KORVEX_TEST_PROBE_URL", "http://127.0.0.1:4/"},
        {"KORVEX_TEST_TUNNEL_HOST", "127.0.0.1"}},
       all},
      {{{"KORVEX_TEST_WEB_PORT", "0"}, {"KORVEX_TEST_US_ENDPOINT", ""}}, product},
      {{{"KORVEX_TEST_WEB_PORT", "65536"}}, product},
      {{{"KORVEX_TEST_WEB_PORT", "80x"}}, product},
      {{{"KORVEX_TEST_WEB_PORT", ""}}, product},
  };
  for (const Case& c : cases) {
    Endpoints endpoints;
    apply_test_endpoints(endpoints, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(endpoints.web_port, c.expected.web_port);
    EXPECT_EQ(endpoints.us, c.expected.us);
    EXPECT_EQ(endpoints.global, c.expected.global);
    EXPECT_EQ(endpoints.ai, c.expected.ai);
    EXPECT_EQ(endpoints.probe, c.expected.probe);
    EXPECT_EQ(endpoints.tunnel_host, c.expected.tunnel_host);
  }
}

}  // namespace
}  // namespace korvex
