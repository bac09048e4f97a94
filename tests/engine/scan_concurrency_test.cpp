/*
 * Checks that scan cycles run on several threads at once neither buy one coin twice nor ask the AI
 * service more than once. The first test uses the fixture's `held` gate to keep the first buy
 * order in flight while the other scans run to their end, then releases it. The second test gives
 * the AI a delayed reply so that all four threads overlap. Results are sorted before they are
 * compared, because the order in which the threads finish varies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/scan_cycle.hpp"
#include "scan_fixture.hpp"

namespace korvex::testing {
namespace {

using ScanConcurrency = ScanTest;

// Scans from the loop, the window and the web server may run together, but never buy
// one coin at once from the same balance: the first buy is held here until the other
// scans are over, and they pass the claimed coin by.
TEST_F(ScanConcurrency, ACoinIsBoughtByOneScanAtATime) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));
  accept_orders();
  // The gate matches only POSTs to the order path, so the first scan that reaches its buy blocks
  // there while it still holds its claim on SOL.
  held.arm([](const RecordedRequest& r) { return r.path() == kOrderPath && r.method == "POST"; });

  std::vector<std::string> results(3);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      result = run_scan_cycle(ctx).value_or("failed");
      ++finished;
    });
  }
  // wait_held succeeding means a scan really reached its buy; without it, the rest of the test
  // would prove nothing about overlap.
  ASSERT_TRUE(held.wait_held());
  // The buying thread cannot finish before the release, so `finished` reaching 2 means both other
  // scans ended while the buy was in flight. The loop polls at most 10000 times every 2 ms, about
  // 20 s.
  for (int i = 0; i < 10000 && finished < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  held.release();
  for (auto& t : threads) t.join();

  EXPECT_TRUE(held.released_in_time());
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"Analyzed signals: no trades", "Analyzed signals: no trades",
                                               "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00"}));
  EXPECT_EQ(bought_ids(), std::vector<std::string>{"SOL-USDT"});
  const std::vector<std::string> lines = logged();
  const std::string skipped = "⏭️ SKIP SOL-USDT: another sale or buy of this coin is under way";
  // Exactly two skip lines: each scan that lost the race logs it once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), skipped), 2);
}

TEST_F(ScanConcurrency, AiPicksOfManyThreadsAskTheServiceOnce) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));
  strategy(Json{{"botEngine", "ai"}});
  // The 30 ms delay keeps the first AI request open while the other threads arrive. They report
  // the cooldown instead of sending their own request, which the single recorded request confirms.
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
