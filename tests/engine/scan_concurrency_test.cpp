#include <gtest/gtest.h>

#include <thread>

#include "engine/scan_cycle.hpp"
#include "scan_fixture.hpp"

namespace korvex::testing {
namespace {

using ScanConcurrency = ScanTest;

// Scans from the loop, the window and the web server may start together; whole cycles
// must follow one another, or two of them would buy the same coin from the same
// balance.
TEST_F(ScanConcurrency, WholeCyclesFollowOneAnother) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));
  accept_orders();
  fake.set_default(Venue::global, "/api/v5/market/tickers",
                   FakeReply::delayed(std::chrono::milliseconds(30), FakeReply::okx(Json::array(
                       {tick("SOL-USDT", "105", "100", "100000")}))));

  std::vector<Outcome<std::string>> results(3, fail("not run"));
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = run_scan_cycle(ctx); });
  for (auto& t : threads) t.join();

  for (auto& result : results) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00");
  }
  // Each cycle's requests stand together: its two balance reads, the universe, the
  // instrument's limits (asked once, then cached), the price, the funding check, the
  // order and the price the placer records.
  std::vector<std::string> paths;
  for (const RecordedRequest& r : fake.requests()) paths.push_back(r.path());
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), {kBalancePath, kBalancePath, kTickersPath});
    if (i == 0) expected.push_back("/api/v5/public/instruments");
    expected.insert(expected.end(), {"/api/v5/market/ticker", kBalancePath, kOrderPath, "/api/v5/market/ticker"});
  }
  EXPECT_EQ(paths, expected);
}

TEST_F(ScanConcurrency, AiPicksOfManyThreadsAskTheServiceOnce) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));
  strategy(Json{{"botEngine", "ai"}});
  ai.set_default(FakeReply::delayed(std::chrono::milliseconds(30), FakeAi::completion("NONE")));

  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = run_scan_cycle(ctx).value_or("failed"); });
  for (auto& t : threads) t.join();

  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"AI scan on cooldown (60s left)...", "AI scan on cooldown (60s left)...",
                                               "AI scan on cooldown (60s left)...", "Analyzed signals: no trades"}));
  EXPECT_EQ(ai.requests().size(), 1u);
}

}  // namespace
}  // namespace korvex::testing
