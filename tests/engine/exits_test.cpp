/*
 * Tests the exit pass manage_positions. For each coin holding, the pass reads the balance rows and
 * the coin's last price. It takes the average cost as the entry, or else a stored entry price, or
 * else saves the current price as the entry. Loss past the stop loss sells the coin. Reaching
 * take-profit, or a trail lock, starts trailing from a peak kept in ctx.peak_prices, and a
 * pullback past the trail drop sells. Each sale updates the win and loss counts and the session
 * profit in dollars, and drops the coin's peak and locks. The Exits fixture runs one pass at a
 * time on a cleared log and reads peaks back.
 */
#include "engine/exits.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/portfolio_ops.hpp"
#include "engine_fixture.hpp"
#include "exchange/order_placer.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex::testing {
namespace {

// The log line written when a sold coin's entry price override is removed. In the expected logs of
// each successful sale it appears once before the executed line and once after it.
std::string removed(const std::string& coin) { return "[System] Removed entry price override for sold asset: " + coin; }

// Adds two helpers: one reads a coin's peak, and one runs a single pass and collects its log.
class Exits : public EngineTest {
 protected:
  // Reads under the peak map's lock. An empty result means no trail is running for the coin, which
  // is how these tests see that a sale or a skip ended one.
  std::optional<double> peak(const std::string& coin) {
    return ctx.peak_prices.with([&](auto& peaks) -> std::optional<double> {
      auto it = peaks.find(coin);
      if (it == peaks.end()) return std::nullopt;
      return it->second;
    });
  }

  /// One pass that must succeed; answers its bot-log lines.
  std::vector<std::string> pass() {
    // Clearing first makes the returned lines belong to this pass only.
    clear_log();
    Status status = manage_positions(ctx);
    EXPECT_TRUE(status.ok()) << status.error();
    return logged();
  }
};

// BTC was bought at 100 and the trail drop is 0.75 %. The default take-profit of 3 % starts the
// trail at 103. At 104 the pullback from the 105 peak is 1/105 = 0.95 %, which is past 0.75, so
// the coin sells; 104.5 gave only 0.48 %.
TEST_F(Exits, TrailingStopAcrossPasses) {
  strategy(Json{{"trailDropPct", 0.75}});
  account(Json::array({row("USDT", "500", "500"), row("BTC", "1", "100", "100")}));
  struct Pass {
    const char* price;
    std::vector<std::string> lines;
    std::optional<double> peak_after;
  } passes[] = {
      // Take-profit reached: the trail starts at the current price.
      {"103",
       {"📈 [AUTO-TRAIL] BTC-USDT pnl=3.00% peak=$103.000000 now=$103.000000 pullback=0.00% (sell >0.75% drop)"},
       103},
      {"105",
       {"📈 [AUTO-TRAIL] BTC-USDT pnl=5.00% peak=$105.000000 now=$105.000000 pullback=0.00% (sell >0.75% drop)"},
       105},
      // Below take-profit the coin is only watched, although it is 2.4 % off its peak;
      // the peak stays for when it is back.
      {"102.5", {"[Watch] BTC-USDT pnl=2.50% | entry=$100.000000 mark=$102.500000 | SL<-1.5% TP-activation>+3.0%"}, 105},
      {"104.5",
       {"📈 [AUTO-TRAIL] BTC-USDT pnl=4.50% peak=$105.000000 now=$104.500000 pullback=0.48% (sell >0.75% drop)"},
       105},
      {"104",
       {"📈 [AUTO-TRAIL] BTC-USDT pnl=4.00% peak=$105.000000 now=$104.000000 pullback=0.95% (sell >0.75% drop)",
        "📉 TRAIL-STOP SELL: BTC-USDT pulled back 0.95% from peak $105.000000 | entry=$100.000000 | pnl≈4.00%",
        removed("BTC"), "✅ TRAIL SELL executed for BTC-USDT: Order sell BTC-USDT sz=1.00000000", removed("BTC")},
       std::nullopt},
  };
  // Each pass consumes exactly one queued price. The peak is checked after every pass, so a peak
  // kept while only watched, or dropped by the sale, shows up.
  for (const Pass& p : passes) {
    prices({{"BTC-USDT", p.price}});
    EXPECT_EQ(pass(), p.lines) << p.price;
    EXPECT_EQ(peak("BTC"), p.peak_after) << p.price;
  }
  // Only the last pass sells, for the whole amount of 1.
  EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("BTC-USDT", "1.00000000")});
  EXPECT_EQ(wins(), 1u);
  EXPECT_EQ(losses(), 0u);
  // The session profit is in dollars: 1 coin × (104 − 100) = 4.
  EXPECT_DOUBLE_EQ(pnl(), 4);
  // Only the coin was priced: the quote currencies are never examined.
  EXPECT_EQ(fake.requests_to(kTickerPath).size(), 5u);
}

// Sells below the stop loss whether or not the coin is trail-locked. A refused sale counts nothing
// and leaves the lock in place.
TEST_F(Exits, StopLossSellsAndCountsALoss) {
  struct Case {
    const char* what;
    bool trail_locked;
    const char* price;
    std::optional<FakeReply> order;
    std::vector<std::string> lines;
    std::uint32_t losses;
    double pnl;
  } cases[] = {
      {"exactly at the stop", false, "98.5", std::nullopt,
       {"📉 SL triggered: BTC-USDT pnl=-1.50% <= -1.50% (entry=$100.000000 mark=$98.500000)", removed("BTC"),
        "✅ SL SELL executed for BTC-USDT: Order sell BTC-USDT sz=2.00000000", removed("BTC")},
       1, -3},
      {"a trail lock does not keep the stop loss off", true, "98", std::nullopt,
       {"📉 SL triggered: BTC-USDT pnl=-2.00% <= -1.50% (entry=$100.000000 mark=$98.000000)", removed("BTC"),
        "✅ SL SELL executed for BTC-USDT: Order sell BTC-USDT sz=2.00000000", removed("BTC")},
       1, -4},
      {"a refused sale changes nothing", true, "90", refused("Insufficient balance"),
       {"📉 SL triggered: BTC-USDT pnl=-10.00% <= -1.50% (entry=$100.000000 mark=$90.000000)",
        "❌ SL SELL FAILED for BTC-USDT — Order failed (BTC-USDT): Insufficient balance"},
       0, 0},
  };
  // Holds 2 BTC bought at 100, so a price of 98.5 loses 2 × 1.5 = 3 dollars.
  account(Json::array({row("BTC", "2", "196", "100")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counts, profit, locks and peaks are reset before each case, so results do not carry over
    // between cases. A peak of 120 is seeded to show that the stop-loss path drops it.
    ctx.loss_count.with([](auto& n) { n = 0; });
    ctx.session_pnl.with([](auto& v) { v = 0; });
    ctx.trail_lock_set.with([](auto& set) { set.clear(); });
    // The lock is given only through the stored setting while the in-memory set starts empty. The
    // check after the pass expects the set to hold BTC exactly when the coin was locked and not
    // sold.
    store().set("trail_lock_assets", c.trail_locked ? Json::array({"BTC"}) : Json::array());
    ctx.peak_prices.with([](auto& peaks) { peaks["BTC"] = 120; });
    prices({{"BTC-USDT", c.price}});
    // Only the refusal case queues an order reply; the others take the fixture's default answer.
    if (c.order) fake.enqueue(Venue::us, kOrderPath, *c.order);

    EXPECT_EQ(pass(), c.lines);
    EXPECT_EQ(losses(), c.losses);
    EXPECT_EQ(wins(), 0u);
    EXPECT_DOUBLE_EQ(pnl(), c.pnl);
    // The peak goes before the sale is tried, whatever its outcome.
    EXPECT_EQ(peak("BTC"), std::nullopt);
    const bool still_locked = ctx.trail_lock_set.with([](auto& set) { return set.count("BTC") == 1; });
    EXPECT_EQ(still_locked, c.trail_locked && c.losses == 0);
  }
}

// A trail lock trails from the first pass even below take-profit. The peak is 99.5 and 99 pulls
// back 0.5/99.5 = 0.503 %, which is past the 0.50 % drop. The sale loses 10 × 1 = 10 dollars, so
// it counts as a loss, and the lock is cleared in memory and in the store.
TEST_F(Exits, TrailLockTrailsAtOnceAndASaleAtALossIsALoss) {
  strategy(Json{{"trailDropPct", 0.5}});
  store().set("trail_lock_assets", Json::array({"SOL"}));
  account(Json::array({row("SOL", "10", "995", "100")}));

  prices({{"SOL-USDT", "99.5"}});
  EXPECT_EQ(pass(), std::vector<std::string>{"📈 [MANUAL-TRAIL] SOL-USDT pnl=-0.50% peak=$99.500000 now=$99.500000 "
                                             "pullback=0.00% (sell >0.50% drop)"});
  prices({{"SOL-USDT", "99"}});
  EXPECT_EQ(pass(),
            (std::vector<std::string>{
                "📈 [MANUAL-TRAIL] SOL-USDT pnl=-1.00% peak=$99.500000 now=$99.000000 pullback=0.50% (sell >0.50% drop)",
                "📉 TRAIL-STOP SELL: SOL-USDT pulled back 0.50% from peak $99.500000 | entry=$100.000000 | pnl≈-1.00%",
                removed("SOL"), "✅ TRAIL SELL executed for SOL-USDT: Order sell SOL-USDT sz=10.00000000", removed("SOL")}));
  EXPECT_EQ(wins(), 0u);
  EXPECT_EQ(losses(), 1u);
  EXPECT_DOUBLE_EQ(pnl(), -10);
  EXPECT_EQ(peak("SOL"), std::nullopt);
  EXPECT_TRUE(ctx.trail_lock_set.copy().empty());
  EXPECT_EQ(store().get("trail_lock_assets"), Json::array());
}

// A full lock skips the coin before any price request, so nothing is asked of the exchange and
// nothing is sold.
TEST_F(Exits, AFullLockOnlyLogs) {
  store().set("full_lock_assets", Json::array({"ETH"}));
  account(Json::array({row("ETH", "1", "50", "100")}));
  prices({{"ETH-USDT", "50"}});
  EXPECT_EQ(pass(), std::vector<std::string>{"🔒 [FULL LOCK] ETH-USDT — skipping exit check"});
  EXPECT_TRUE(order_bodies().empty());
  EXPECT_TRUE(fake.requests_to(kTickerPath).empty());
}

// Shows how the mark price, the value test and the entry basis are chosen. With no price, the mark
// is the USD value per unit: LTC 50 / 2 = 25. A holding worth under a dollar is skipped without a
// line. With no USD value, the worth comes from amount × price: DOGE 8 × 0.2 = 1.6.
TEST_F(Exits, PricesValuesAndEntryPrices) {
  struct Case {
    const char* what;
    Json row;
    std::optional<const char*> last;  // nothing: the price request fails
    std::vector<std::string> lines;
  } cases[] = {
      {"no entry price anywhere: the price becomes the basis", row("ADA", "100", "50"), "0.5",
       {"[System] Auto-saved entry price override for ADA: $0.5000",
        "[ExitCheck] ADA-USDT — no entry price, saved $0.500000 as basis",
        "[Watch] ADA-USDT pnl=0.00% | entry=$0.500000 mark=$0.500000 | SL<-1.5% TP-activation>+3.0%"}},
      {"the stored entry price stands in for the average cost", row("DOT", "2", "50"), "25.5",
       {"[Watch] DOT-USDT pnl=2.00% | entry=$25.000000 mark=$25.500000 | SL<-1.5% TP-activation>+3.0%"}},
      {"the average cost comes before the stored entry", row("XRP", "2", "50", "26"), "26.13",
       {"[Watch] XRP-USDT pnl=0.50% | entry=$26.000000 mark=$26.130000 | SL<-1.5% TP-activation>+3.0%"}},
      {"no last price: the USD value per unit", row("LTC", "2", "50", "25"), std::nullopt,
       {"[Watch] LTC-USDT pnl=0.00% | entry=$25.000000 mark=$25.000000 | SL<-1.5% TP-activation>+3.0%"}},
      {"no last price and no USD value: skipped", row("LTC", "2", "0", "25"), std::nullopt, {}},
      {"a last price of 0: skipped", row("LTC", "2", "50", "25"), "0",
       {"⚠️ [ExitCheck] LTC-USDT — unusable price 0, skipped this pass"}},
      {"worth less than a dollar: skipped", row("DOGE", "8", "0.6", "0.1"), "0.1", {}},
      {"valued by amount when the USD value is missing", row("DOGE", "8", "0", "0.2"), "0.2",
       {"[Watch] DOGE-USDT pnl=0.00% | entry=$0.200000 mark=$0.200000 | SL<-1.5% TP-activation>+3.0%"}},
  };
  // Stored entries: DOT at 25 has no average cost, so it uses 25 (25.5 gives +2 %). XRP's average
  // cost of 26 wins over its stored 50.
  hold("DOT", 25);
  hold("XRP", 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    account(Json::array({c.row}));
    if (c.last) {
      prices({{c.row["ccy"].get<std::string>() + "-USDT", *c.last}});
    } else {
      // An HTML reply makes the price request fail, so the mark comes from the balance row.
      fake.enqueue(Venue::global, kTickerPath, FakeReply::html());
    }
    EXPECT_EQ(pass(), c.lines);
  }
  // The basis saved for ADA stays stored after the passes.
  EXPECT_EQ(entry_prices().at("ADA"), 0.5);
  EXPECT_TRUE(order_bodies().empty());
}

// A price that is no finite number above 0 must neither become a peak (an infinite one
// could never be pulled back from) nor sell; the trail goes on from the old peak.
TEST_F(Exits, AnUnusablePriceLeavesTheTrailAsItWas) {
  // Holds 1 BTC at an average of 100. The peak is set again to 110 before each bad price, so the
  // check shows the bad price neither replaced nor cleared it.
  account(Json::array({row("BTC", "1", "110", "100")}));
  for (const char* last : {"inf", "-inf", "NaN", "0", "-3"}) {
    SCOPED_TRACE(last);
    ctx.peak_prices.with([](auto& peaks) { peaks["BTC"] = 110; });
    prices({{"BTC-USDT", last}});
    EXPECT_EQ(pass(), std::vector<std::string>{"⚠️ [ExitCheck] BTC-USDT — unusable price " + std::string(last) +
                                               ", skipped this pass"});
    EXPECT_EQ(peak("BTC"), 110);
  }
  EXPECT_TRUE(order_bodies().empty());

  prices({{"BTC-USDT", "108"}});
  EXPECT_EQ(pass()[1], "📉 TRAIL-STOP SELL: BTC-USDT pulled back 1.82% from peak $110.000000 | entry=$100.000000 | "
                       "pnl≈8.00%");
  EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("BTC-USDT", "1.00000000")});
}

// A coin sold by any path, or gone from the account, starts its next trail afresh: a
// holding bought again at 90 and priced at 93 is not measured against the old 110.
TEST_F(Exits, APeakEndsWithItsHolding) {
  // Each case ends the BTC holding by a different path, and each must drop its peak.
  struct Case {
    const char* what;
    std::function<void()> sell;
  } cases[] = {
      {"panic sell", [&] { EXPECT_TRUE(panic_sell(ctx).ok()); }},
      {"force-exit", [&] {
         prices({{"BTC-USDT", "100"}});  // at its cost, which a threshold of 0 sells
         // rfind at position 0 is a starts-with test on the reply text.
         EXPECT_EQ(force_exit_losers(ctx, 0).value().rfind("Force-exited 1", 0), 0u);
       }},
      {"rotation", [&] {
         // An empty market list gives rotation nothing to buy, so it only sells.
         fake.set_default(Venue::global, kTickersPath, FakeReply::okx(Json::array()));
         EXPECT_EQ(rotate_strongest(ctx).value(), "Rotate strongest: nothing qualified");
       }},
      {"a manual sale", [&] { EXPECT_TRUE(place_order(ctx, "sell", "BTC-USDT", "1").ok()); }},
      {"the coin left the account", [&] {
         // With no BTC row, the pass logs nothing yet still drops the peak.
         account(Json::array({row("USDT", "500", "500")}));
         EXPECT_TRUE(pass().empty());
       }},
      {"only dust is left", [&] {
         // 0.001 BTC is worth 0.1 dollars, under the one-dollar floor, so the holding counts as
         // gone.
         account(Json::array({row("BTC", "0.001", "0.1", "100")}));
         prices({{"BTC-USDT", "100"}});
         EXPECT_TRUE(pass().empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a clean map and builds a 110 peak with one pass at 110.
    ctx.peak_prices.with([](auto& peaks) { peaks.clear(); });
    account(Json::array({row("BTC", "1", "110", "100")}));
    prices({{"BTC-USDT", "110"}});
    pass();
    ASSERT_EQ(peak("BTC"), 110);

    c.sell();
    EXPECT_EQ(peak("BTC"), std::nullopt);

    // Cleared so that order_bodies only sees the pass on the new holding.
    fake.clear_requests();
    // The holding bought again at 90 and priced at 93 is up 3.33 %. That starts a new trail at 93;
    // measured against the old 110 peak, it would have sold.
    account(Json::array({row("BTC", "1", "93", "90")}));
    prices({{"BTC-USDT", "93"}});
    EXPECT_EQ(pass(), std::vector<std::string>{"📈 [AUTO-TRAIL] BTC-USDT pnl=3.33% peak=$93.000000 now=$93.000000 "
                                               "pullback=0.00% (sell >1.12% drop)"});
    EXPECT_TRUE(order_bodies().empty());
  }
}

TEST_F(Exits, SettingsOfTheWrongKindFallBackToTheDefaults) {
  // A coin 10 % up shows the trail drop; one at its entry shows stop loss and take-profit.
  struct Case {
    std::optional<std::string> stored;  // the raw stored text
    const char* drop;
    const char* watch;
  } cases[] = {
      {std::nullopt, "1.12", "SL<-1.5% TP-activation>+3.0%"},
      {R"({"stopLossPct":0.4})", "0.50", "SL<-0.4% TP-activation>+3.0%"},
      {R"({"stopLossPct":2,"takeProfitPct":5.5,"trailDropPct":1})", "1.00", "SL<-2.0% TP-activation>+5.5%"},
      {R"({"stopLossPct":"2","takeProfitPct":null,"trailDropPct":"NaN"})", "1.12", "SL<-1.5% TP-activation>+3.0%"},
      {R"({"stopLossPct":1e999,"takeProfitPct":[5],"trailDropPct":{}})", "1.12", "SL<-1.5% TP-activation>+3.0%"},
      {R"({"stopLossPct":4e0})", "3.00", "SL<-4.0% TP-activation>+3.0%"},
      {"[1,2]", "1.12", "SL<-1.5% TP-activation>+3.0%"},
      {"not json", "1.12", "SL<-1.5% TP-activation>+3.0%"},
  };
  // AVAX is up 10 % so it trails and shows the drop; LINK at its entry shows the stop-loss and
  // take-profit thresholds.
  account(Json::array({row("AVAX", "1", "110", "100"), row("LINK", "1", "100", "100")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(nothing stored)"));
    ctx.peak_prices.with([](auto& peaks) { peaks.clear(); });
    // The raw text is stored directly, so text that is not JSON or not an object can be tried.
    // With no valid trailDropPct, the expected drops fit 0.75 × the stop loss with a floor of 0.5:
    // 1.5 gives 1.12, 4 gives 3.00 and 0.4 gives 0.50.
    if (c.stored) {
      store().set("strategy_settings", Json(*c.stored));
    } else {
      store().remove("strategy_settings");
    }
    // Prices are queued in the order of the account rows.
    prices({{"AVAX-USDT", "110"}, {"LINK-USDT", "100"}});
    const std::vector<std::string> lines = pass();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("📈 [AUTO-TRAIL] AVAX-USDT pnl=10.00% peak=$110.000000 now=$110.000000 "
                                    "pullback=0.00% (sell >") + c.drop + "% drop)");
    EXPECT_EQ(lines[1], std::string("[Watch] LINK-USDT pnl=0.00% | entry=$100.000000 mark=$100.000000 | ") + c.watch);
  }
}

// Missing keys, or keys that are not text, end the pass quietly with success. Keys whose text
// fails to parse end it with the parser's error. In all three cases no request is sent.
TEST_F(Exits, WithoutKeysOrBalancesNothingIsExamined) {
  account(Json::array({row("BTC", "1", "50", "100")}));
  store().remove("api_keys");
  EXPECT_TRUE(manage_positions(ctx).ok());
  store().set("api_keys", Json(5));
  EXPECT_TRUE(manage_positions(ctx).ok());
  store().set("api_keys", Json("{\"api_key\":1}"));
  EXPECT_EQ(manage_positions(ctx).error(), "invalid type: integer, expected a string at line 1 column 12");
  EXPECT_TRUE(fake.requests().empty());

  store_keys();
  // A failed balance call fails the pass before any price request or log line.
  fake.enqueue(Venue::us, kBalancePath, FakeReply::connection_reset());
  EXPECT_FALSE(manage_positions(ctx).ok());
  EXPECT_TRUE(fake.requests_to(kTickerPath).empty());
  EXPECT_TRUE(logged().empty());
}

// In paper mode the sale is only recorded, so the balance row stays the same. A holding that was
// sold in paper is remembered, and the pass skips it until its row changes or the mode is switched
// away and back.
TEST_F(Exits, APaperSaleIsNotRepeatedUntilTheHoldingOrTheModeChanges) {
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  fake.set_default(Venue::global, kTickerPath, ticker("BTC-USDT", "90"));
  account(Json::array({row("BTC", "1", "90", "100")}));

  // Counts the sell entries in the recent orders, which is where paper sales land.
  const auto sales = [&] {
    int n = 0;
    for (const Json& order : ctx.recent_orders.with([](auto& list) { return list.snapshot(); })) {
      if (order["side"] == "sell") ++n;
    }
    return n;
  };
  EXPECT_EQ(pass().front(), "📉 SL triggered: BTC-USDT pnl=-10.00% <= -1.50% (entry=$100.000000 mark=$90.000000)");
  EXPECT_EQ(sales(), 1);
  // The simulated sale left the account as it was: the same row is not sold again.
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(sales(), 1);
  EXPECT_EQ(losses(), 1u);
  EXPECT_DOUBLE_EQ(pnl(), -10);

  // A different holding of the coin is a new one.
  account(Json::array({row("BTC", "2", "180", "100")}));
  EXPECT_FALSE(pass().empty());
  EXPECT_EQ(sales(), 2);
  EXPECT_TRUE(pass().empty());

  // So is every holding after a change of mode.
  ASSERT_TRUE(switch_mode(ctx, "live").ok());
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  EXPECT_FALSE(pass().empty());
  EXPECT_EQ(sales(), 3);
  // Each of the three paper sales at 90 against 100 counted as a loss, while no live order was
  // ever posted.
  EXPECT_EQ(losses(), 3u);
  EXPECT_TRUE(order_bodies().empty());
}

}  // namespace
}  // namespace korvex::testing
