#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "fakes/fake_exchange.hpp"
#include "state/app_context.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {

/// A fresh context whose endpoints point at a fresh fake exchange, with every time limit
/// shrunk twenty-fold (5 s becomes 250 ms) so that held replies run out quickly. The
/// concurrency suites hold no replies and also run under ThreadSanitizer on busy
/// machines, where 250 ms is too short for a plain answer: they keep the product's limits.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : ctx(dir.path()) {
    fake.point(ctx);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool concurrency = test != nullptr && std::string_view(test->test_suite_name()).find("Concurrency") != std::string_view::npos;
    ctx.time_limit_scale = concurrency ? 1.0 : 0.05;
  }

  void store_keys() { ASSERT_TRUE(save_api_keys(ctx, fake.keys()).ok()); }

  /// An origin on loopback that refuses every connection.
  static std::string unreachable() { return "http://127.0.0.1:" + std::to_string(unused_loopback_port()); }

  TempDir dir;
  AppContext ctx;
  FakeExchange fake;
};

}  // namespace korvex::testing
