#include "engine/scan_cycle.hpp"

#include <gtest/gtest.h>

#include "scan_fixture.hpp"

namespace korvex::testing {
namespace {

using ScanCycle = ScanTest;

TEST_F(ScanCycle, OnePassBuysTheSignalledCandidatesBestFirst) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  universe(Json::array({
      tick("DOGE-USDT", "0.09", "0.1", "5000000"),   // falling: skipped
      tick("ETH-USDT", "3100", "3000", "2000000"),   // +3.33 %
      tick("XRP-USDT", "0.5015", "0.5", "900000"),   // +0.3 %: no line at all
      tick("SOL-USDT", "105", "100", "100000"),      // +5 %, the best
      tick("BTC-USDC", "65000", "60000", "9000000"), // not quoted in USDT
  }));
  accept_orders();

  Outcome<std::string> result = run_scan_cycle(ctx);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00; ✅ Order buy ETH-USDT sz=100.00");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "💰 Trade sizing: $100.00 (10.0% of $1000.00 portfolio)",
                          "⚡ SIGNAL: SOL-USDT chg=5.00% vol=100000 score=1.625",
                          "[System] Auto-saved entry price override for SOL: $65000.1000",
                          "⚡ SIGNAL: ETH-USDT chg=3.33% vol=2000000 score=1.454",
                          "[System] Auto-saved entry price override for ETH: $3100.5000",
                      }));
  EXPECT_EQ(order_bodies(), (std::vector<std::string>{
                                R"({"side":"buy","instId":"SOL-USDT","tdMode":"cash","ordType":"market","sz":"100.00","tgtCcy":"quote_ccy"})",
                                R"({"side":"buy","instId":"ETH-USDT","tdMode":"cash","ordType":"market","sz":"100.00","tgtCcy":"quote_ccy"})",
                            }));
  EXPECT_EQ(get_strategy_gates(ctx).value(),
            (std::vector<std::string>{"[08:09:10] PASS SOL-USDT score=1.625 chg=5.00%",
                                      "[08:09:10] PASS ETH-USDT score=1.454 chg=3.33%"}));
  EXPECT_EQ(get_rejected_signals(ctx).value(),
            (std::vector<std::string>{"[08:09:10] SKIP DOGE-USDT score=-1.163 < 0.300"}));

  Json audit = get_audit_trades(ctx).value();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(to_json_text(audit[0]).substr(0, 8), R"({"chg":5)");
  EXPECT_NEAR(audit[0]["score"].get<double>(), 1.625, 1e-12);
  Json fixed = audit[0];
  fixed.erase("chg");
  fixed.erase("score");
  EXPECT_EQ(to_json_text(fixed),
            R"({"side":"buy","status":"OPEN","symbol":"SOL-USDT","time":"08:09:10","why":"score=1.625 chg=5.00%"})");
  EXPECT_EQ(audit[1]["symbol"], "ETH-USDT");
}

}  // namespace
}  // namespace korvex::testing
