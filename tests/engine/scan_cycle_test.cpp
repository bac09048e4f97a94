/*
 * Tests run_scan_cycle on one thread against the ScanTest fixture's fake exchange, fake AI and
 * store. They cover which tickers become buys and in what order, and the log, gate, reject and
 * audit entries a pass writes. They also cover the held-positions limit, funding and order
 * failures, the minimum-size adjustment, refusal of sizes that are not positive and finite, and
 * the ways a cycle ends early. Each test sets balances, the ticker universe and strategy settings,
 * runs a cycle, and then checks the result text and the order bodies the fake recorded. The
 * table-driven tests reset only what each case changes.
 */
#include "engine/scan_cycle.hpp"

#include <gtest/gtest.h>

#include "scan_fixture.hpp"

namespace korvex::testing {
namespace {

using ScanCycle = ScanTest;

TEST_F(ScanCycle, OnePassBuysTheSignalledCandidatesBestFirst) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  // Universe order does not decide buy order: SOL is listed after ETH but is bought first because
  // its score of 1.625 beats 1.454.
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
  // Each buy's outcome is joined with "; " in the order the buys were made. Each buy is $100, 10%
  // of the $1000 USDT balance, as the sizing line shows.
  EXPECT_EQ(result.value(), "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00; ✅ Order buy ETH-USDT sz=100.00");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "💰 Trade sizing: $100.00 (10.0% of $1000.00 portfolio)",
                          "⚡ SIGNAL: SOL-USDT chg=5.00% vol=100000 score=1.625",
                          "[System] Auto-saved entry price override for SOL: $65000.1000",
                          "⚡ SIGNAL: ETH-USDT chg=3.33% vol=2000000 score=1.454",
                          "[System] Auto-saved entry price override for ETH: $3100.5000",
                      }));
  // Market buys in cash mode with tgtCcy quote_ccy, so sz "100.00" is an amount of USDT, not of
  // the coin.
  EXPECT_EQ(order_bodies(), (std::vector<std::string>{
                                R"({"side":"buy","instId":"SOL-USDT","tdMode":"cash","ordType":"market","sz":"100.00","tgtCcy":"quote_ccy"})",
                                R"({"side":"buy","instId":"ETH-USDT","tdMode":"cash","ordType":"market","sz":"100.00","tgtCcy":"quote_ccy"})",
                            }));
  EXPECT_EQ(get_strategy_gates(ctx).value(),
            (std::vector<std::string>{"[08:09:10] PASS SOL-USDT score=1.625 chg=5.00%",
                                      "[08:09:10] PASS ETH-USDT score=1.454 chg=3.33%"}));
  // Only DOGE has a rejected entry. No minimum score was set, so 0.300 is the minimum in force.
  // XRP and BTC-USDC leave no entry in either list.
  EXPECT_EQ(get_rejected_signals(ctx).value(),
            (std::vector<std::string>{"[08:09:10] SKIP DOGE-USDT score=-1.163 < 0.300"}));

  Json audit = get_audit_trades(ctx).value();
  ASSERT_EQ(audit.size(), 2u);
  // chg and score are floats whose printed digits aren't pinned down. So only chg's prefix is
  // checked and score is compared within 1e-12; both are then erased so the rest can be matched as
  // exact text. The keys print in alphabetical order.
  EXPECT_EQ(to_json_text(audit[0]).substr(0, 8), R"({"chg":5)");
  EXPECT_NEAR(audit[0]["score"].get<double>(), 1.625, 1e-12);
  Json fixed = audit[0];
  fixed.erase("chg");
  fixed.erase("score");
  EXPECT_EQ(to_json_text(fixed),
            R"({"side":"buy","status":"OPEN","symbol":"SOL-USDT","time":"08:09:10","why":"score=1.625 chg=5.00%"})");
  EXPECT_EQ(audit[1]["symbol"], "ETH-USDT");
}


// In paper mode no order reaches the fake exchange, yet the purchase still gets an audit entry
// with the same reason text as a live buy.
TEST_F(ScanCycle, PaperPurchasesAreAuditedToo) {
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  balances(Json::array({row("USDT", "1000", "1000")}));
  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));

  Outcome<std::string> result = run_scan_cycle(ctx);

  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "Analyzed signals: ✅ [PAPER] buy SOL-USDT sz=100.00");
  EXPECT_TRUE(order_bodies().empty());
  ASSERT_EQ(get_audit_trades(ctx).value().size(), 1u);
  EXPECT_EQ(get_audit_trades(ctx).value()[0]["why"], "score=1.625 chg=5.00%");
}

// ADA and XRP count as held positions in two_held; USDT does not. Example: with maxOpen 3 and two
// held, one slot is left, so only AAA is bought. A fractional limit such as 2.5, or one written as
// the float 2.0, is read as 8. With two held, that leaves six slots, but a pass visits at most
// five candidates, so five are bought.
TEST_F(ScanCycle, TheHeldPositionsLimit) {
  const Json two_held = Json::array({row("USDT", "1000", "1000"), row("ADA", "10", "5"), row("XRP", "10", "7")});
  struct Case {
    const char* what;
    Json settings;
    Json rows;
    bool refuse_orders;
    std::string result;  // a prefix of the result
    std::vector<std::string> bought;
  } cases[] = {
      {"at most five visited", Json{{"maxOpen", 8}}, Json::array({row("USDT", "1000", "1000")}), false,
       "Analyzed signals: ✅", {"AAA-USDT", "BBB-USDT", "CCC-USDT", "DDD-USDT", "EEE-USDT"}},
      {"results and holdings together", Json{{"maxOpen", 3}}, two_held, false, "Analyzed signals: ✅ Order buy AAA",
       {"AAA-USDT"}},
      {"a failed attempt counts too", Json{{"maxOpen", 3}}, two_held, true,
       "Analyzed signals: ❌ AAA-USDT: Order failed (AAA-USDT): Insufficient balance", {"AAA-USDT"}},
      {"holdings at the limit", Json{{"maxOpen", 2}}, two_held, false, "Max positions (2/2) - holding.", {}},
      {"a limit of 0", Json{{"maxOpen", 0}}, Json::array({row("USDT", "1000", "1000")}), false,
       "Max positions (0/0) - holding.", {}},
      {"a limit with a fraction means 8", Json{{"maxOpen", 2.5}}, two_held, false, "Analyzed signals: ✅",
       {"AAA-USDT", "BBB-USDT", "CCC-USDT", "DDD-USDT", "EEE-USDT"}},
      {"a limit written as a float means 8", Json{{"maxOpen", 2.0}}, two_held, false, "Analyzed signals: ✅",
       {"AAA-USDT", "BBB-USDT", "CCC-USDT", "DDD-USDT", "EEE-USDT"}},
  };
  // The universe is set once for all cases. Each case replaces only the balances, the order reply
  // and the settings.
  universe(six_rising());
  for (const Case& c : cases) {
    // Clearing the recorded requests makes bought_ids show only this case's orders.
    fake.clear_requests();
    balances(c.rows);
    if (c.refuse_orders) {
      // A reply with code "1" and an sMsg is a refusal. The refused AAA still fills the single
      // free slot, so nothing further is tried.
      fake.set_default(Venue::us, kOrderPath,
                       FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", "Insufficient balance"}}})}}));
    } else {
      accept_orders();
    }
    strategy(c.settings);
    Outcome<std::string> result = run_scan_cycle(ctx);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
    EXPECT_TRUE(result.value().starts_with(c.result)) << c.what << ": " << result.value();
    EXPECT_EQ(bought_ids(), c.bought) << c.what;
  }
  std::vector<std::string> log = logged();
  // The log is never cleared between cases, so this line only shows that some case wrote it. Its
  // 0/0 count points to the limit-of-0 case.
  EXPECT_NE(std::find(log.begin(), log.end(), "Max positions reached (0/0). Skipping scan."), log.end());
}

TEST_F(ScanCycle, FallbackGatesAndTheirLines) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  accept_orders();
  ctx.do_not_trade.with([](auto& set) { set.insert("AAA"); });
  // AAA and BBB leave no line yet still count as visited: EEE is the fifth visited, so FFF is
  // never reached.
  universe(Json::array({
      tick("AAA-USDT", "110", "100", "100000"),      // Do-Not-Trade: no line at all
      tick("BBB-USDT", "100.5", "100", "100000"),    // +0.5 % exactly: no line at all
      tick("CCC-USDT", "100", "100", "100000"),      // 0 %: SKIP
      tick("DDD-USDT", "100", "100", "100000"),      // 0 %: SKIP
      tick("EEE-USDT", "100", "100", "100000"),      // 0 %: SKIP, the fifth visited
      tick("FFF-USDT", "99", "100", "100000"),       // never visited
  }));
  // A minimum above the default is set so that the scored coins stop at the gate and none are
  // bought.
  strategy(Json{{"minSignalScore", 0.6}});

  Outcome<std::string> result = run_scan_cycle(ctx);

  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "Analyzed signals: no trades");
  EXPECT_TRUE(get_strategy_gates(ctx).value().empty());
  EXPECT_EQ(get_rejected_signals(ctx).value(), (std::vector<std::string>{
                                                   "[08:09:10] SKIP CCC-USDT score=0.625 < 0.600",
                                                   "[08:09:10] SKIP DDD-USDT score=0.625 < 0.600",
                                                   "[08:09:10] SKIP EEE-USDT score=0.625 < 0.600",
                                               }));
  EXPECT_TRUE(order_bodies().empty());
}

TEST_F(ScanCycle, FundingAndOrderFailuresAreReportedAndTheWalkGoesOn) {
  // autoConvert is off, so funding cannot turn USD into USDT, and AAA's $100 buy finds too little.
  balances(Json::array({row("USDT", "20", "1000"), row("USD", "500", "500")}));
  strategy(Json{{"autoConvert", false}});
  universe(Json::array({tick("AAA-USDT", "106", "100", "100000"), tick("BBB-USDT", "105", "100", "100000")}));
  // The first purchase finds too little USDT (the default sources convert nothing);
  // the second is funded by a balance that has grown, and then refused.
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "20", "1000")})));
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "20", "1000")})));
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "20", "1000")})));
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "500", "1000")})));
  fake.set_default(Venue::us, kOrderPath,
                   FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", "Order size too small"}}})}}));

  // A failed candidate does not stop the walk: AAA's funding failure and BBB's refusal both appear
  // in one ok result.
  Outcome<std::string> result = run_scan_cycle(ctx);

  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(),
            "Analyzed signals: ❌ AAA-USDT: Insufficient funds (Need $100.00 USDT).; "
            "❌ BBB-USDT: Order failed (BBB-USDT): Order size too small");
  std::vector<std::string> log = logged();
  EXPECT_NE(std::find(log.begin(), log.end(), "❌ CANCELLED AAA-USDT: Insufficient funds (Need $100.00 USDT)."), log.end());
  // Funding failures are listed as NO FUNDS and refused orders as FAIL. Neither kind gets an audit
  // entry.
  EXPECT_EQ(get_rejected_signals(ctx).value(),
            (std::vector<std::string>{"[08:09:10] NO FUNDS AAA-USDT - Insufficient funds (Need $100.00 USDT).",
                                      "[08:09:10] FAIL BBB-USDT - Order failed (BBB-USDT): Order size too small"}));
  EXPECT_TRUE(get_audit_trades(ctx).value().empty());
}

TEST_F(ScanCycle, TheBuyMeetsTheExchangesMinimumSize) {
  balances(Json::array({row("USDT", "120", "120")}));
  accept_orders();
  // Example: 10% of $120 is $12. AAA's minSz of 10 at a price of 2.5 needs 10 × 2.5 = $25, so its
  // size is raised to 25.00 and logged.
  strategy(Json{{"maxInvestPct", 10}});  // 10 % of 120 is 12
  universe(Json::array({tick("AAA-USDT", "2.5", "2", "100000"), tick("BBB-USDT", "2.4", "2", "100000")}));
  fake.set_default(Venue::us, "/api/v5/public/instruments", FakeReply::okx(Json::array({Json{{"minSz", "10"}}})));
  fake.set_default(Venue::global, "/api/v5/market/ticker", ticker("AAA-USDT", "2.5"));
  // BBB's price cannot be had: the trade size stands.
  fake.enqueue(Venue::global, "/api/v5/market/ticker", ticker("AAA-USDT", "2.5"));
  fake.enqueue(Venue::global, "/api/v5/market/ticker", ticker("AAA-USDT", "2.5"));
  // Two AAA replies are used up first, so the third ticker read, which is BBB's, gets an empty
  // list. With no price, no minimum can be worked out, and BBB keeps its $12.
  fake.enqueue(Venue::global, "/api/v5/market/ticker", FakeReply::okx(Json::array()));

  ASSERT_TRUE(run_scan_cycle(ctx).ok());

  std::vector<std::string> bodies = order_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find(R"("instId":"AAA-USDT","tdMode":"cash","ordType":"market","sz":"25.00")"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"("instId":"BBB-USDT","tdMode":"cash","ordType":"market","sz":"12.00")"), std::string::npos);
  std::vector<std::string> log = logged();
  EXPECT_NE(std::find(log.begin(), log.end(), "ℹ️ Adjusted buy size for AAA-USDT to $25.00 to meet OKX minSz (10)"),
            log.end());
}

TEST_F(ScanCycle, SizesThatAreNotPositiveAndFiniteAreNeverSent) {
  struct Case {
    const char* what;
    Json settings;
    Json rows;
    std::string result;
  } cases[] = {
      // The unknown price's minimum of 0 is the larger amount.
      {"a negative floor on an empty account", Json{{"minTradeSizeUsd", -5}}, Json::array(),
       R"(Analyzed signals: ❌ AAA-USDT: Order not sent (AAA-USDT): the size "0.00" is not a positive number)"},
      {"a zero floor on an empty account", Json{{"minTradeSizeUsd", 0}}, Json::array(),
       R"(Analyzed signals: ❌ AAA-USDT: Order not sent (AAA-USDT): the size "0.00" is not a positive number)"},
      {"an infinite share that nothing caps", Json{{"maxInvestPct", 1e308}, {"autoConvert", false}},
       Json::array({row("USDT", "1000", "1000")}),
       R"(Analyzed signals: ❌ AAA-USDT: Order not sent (AAA-USDT): the size "inf" is not a positive number)"},
  };
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());  // funding passes, so the placer decides
  universe(Json::array({tick("AAA-USDT", "106", "100", "100000")}));
  fake.set_default(Venue::global, "/api/v5/market/ticker", FakeReply::okx(Json::array()));
  for (const Case& c : cases) {
    balances(c.rows);
    strategy(c.settings);
    Outcome<std::string> result = run_scan_cycle(ctx);
    ASSERT_TRUE(result.ok()) << c.what;
    EXPECT_EQ(result.value(), c.result) << c.what;
  }
  EXPECT_TRUE(order_bodies().empty());
  // Refused sizes leave no paper trade behind, so the recent-trades list stays empty.
  EXPECT_EQ(get_recent_trades(ctx).value(), "[]");
}

TEST_F(ScanCycle, EndsEarly) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool ok;
    std::string text;
  } cases[] = {
      {"no key record", [&] { store().remove("api_keys"); }, false, "No API keys configured. Add keys in Settings."},
      {"a key record of the wrong form", [&] { store().set("api_keys", Json(5)); }, false,
       "No API keys configured. Add keys in Settings."},
      {"a key record that does not parse", [&] { store().set("api_keys", Json("[1]")); }, false,
       "invalid type: integer, expected a string at line 1 column 2"},
      {"the universe cannot be fetched",
       [&] { fake.enqueue(Venue::global, kTickersPath, FakeReply::connection_reset()); }, false,
       "Universe request failed: "},
      {"the universe is not JSON", [&] { fake.enqueue(Venue::global, kTickersPath, FakeReply::html(200)); }, false,
       "expected value at line 1 column 1"},
      {"the universe has no data list",
       [&] { fake.enqueue(Venue::global, kTickersPath, FakeReply::json(Json{{"code", "50011"}})); }, true,
       "Analyzed signals: no trades"},
      {"no candidates in the fallback engine", [&] { universe(Json::array()); }, true, "Analyzed signals: no trades"},
  };
  for (const Case& c : cases) {
    // Keys, the AI engine and a full universe are restored before each case, so every case changes
    // only the one thing its arrange step breaks.
    store_keys();
    strategy(Json{{"botEngine", "ai"}});
    universe(six_rising());
    c.arrange();
    // The empty strategy replaces the AI engine set above, so this case runs the fallback engine
    // on an empty universe.
    if (std::string(c.what) == "no candidates in the fallback engine") strategy(Json::object());
    Outcome<std::string> result = run_scan_cycle(ctx);
    ASSERT_EQ(result.ok(), c.ok) << c.what;
    const std::string& text = result.ok() ? result.value() : result.error();
    EXPECT_TRUE(text.starts_with(c.text)) << c.what << ": " << text;
  }
  // None of them reached the AI engine, so its cooldown never started.
  EXPECT_EQ(ctx.last_ai_scan.copy(), 0);
  EXPECT_TRUE(ai.requests().empty());
  EXPECT_TRUE(order_bodies().empty());
}

}  // namespace
}  // namespace korvex::testing
