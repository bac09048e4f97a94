/*
 * Tests the whole-portfolio operations and the pieces they use. Rotation scores rows by the size
 * of their change plus a tiny volume term, and ranks them highest first, stable and with NaN last.
 * rotate_strongest reads the market list, then the balances, then sells every coin holding and
 * buys the rising coins among the strongest, up to maxOpen. panic_sell and reset_paper share key
 * and balance handling. force_exit_losers sells holdings whose loss reaches the threshold's size.
 * The PortfolioOps fixture scripts instrument limits and the market rows, and lists trade calls in
 * the order they were made.
 */
#include "engine/portfolio_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/api_dispatcher.hpp"
#include "commands/command_bodies.hpp"
#include "common/text.hpp"
#include "engine_fixture.hpp"
#include "state/process_state.hpp"

namespace korvex::testing {
namespace {

// Ids in ranked order, for comparing a whole ranking at once.
std::vector<std::string> ids_of(const std::vector<RotationScore>& scores) {
  std::vector<std::string> ids;
  for (const RotationScore& s : scores) ids.push_back(s.inst_id);
  return ids;
}

// Highest first: G (inf) leads, and equal C and E keep their input order. -inf comes before every
// NaN, and the NaNs B and F keep their order at the end.
TEST(RotationRanking, HighestFirstStableAndNaNNeverAhead) {
  std::vector<RotationScore> scores = {{"A", 1, 0},  {"B", kNaN, 0}, {"C", 3, 0},    {"D", -kInf, 0},
                                       {"E", 3, 0},  {"F", kNaN, 0}, {"G", kInf, 0}, {"H", 2, 0}};
  rank_rotation_scores(scores);
  EXPECT_EQ(ids_of(scores), (std::vector<std::string>{"G", "C", "E", "H", "A", "D", "B", "F"}));
}

TEST(RotationRanking, ManyNaNsKeepAConsistentOrder) {
  // An inconsistent comparison lets the sort read past its range or scramble records;
  // with a large mixed list the result must still be sorted, stable and complete.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<RotationScore> scores;
  for (int i = 0; i < 5000; ++i) {
    const int k = pick(random);
    // pick chooses the kind of score and, for ordinary scores, is drawn a second time for the
    // value itself.
    const double score = k == 0 ? kNaN : k == 1 ? -kInf : k == 2 ? kInf : static_cast<double>(pick(random));
    scores.push_back({std::to_string(i), score, 0});
  }
  std::vector<RotationScore> ranked = scores;
  rank_rotation_scores(ranked);
  ASSERT_EQ(ranked.size(), scores.size());
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    const RotationScore& a = ranked[i - 1];
    const RotationScore& b = ranked[i];
    // Once a NaN appears, only NaNs may follow.
    ASSERT_FALSE(std::isnan(a.score) && !std::isnan(b.score)) << i;
    if (!std::isnan(a.score) && !std::isnan(b.score)) {
      ASSERT_GE(a.score, b.score) << i;
    }
    // Ids are creation indexes, so ascending ids within a class of equal scores prove the sort is
    // stable. Equal infinities compare equal and form a class too.
    const bool same_class = (std::isnan(a.score) && std::isnan(b.score)) || a.score == b.score;
    if (same_class) {
      ASSERT_LT(std::stoi(a.inst_id), std::stoi(b.inst_id)) << i;
    }
  }
}

// The score is the absolute change plus ln(vol24h) / 1e6. A volume of 1000 adds 6.9078 / 1e6 to 5,
// and a fall of 10 % scores 10 while chg keeps its sign. A volume of "0" gives ln 0 = -inf. A last
// price given as a number reads as 0, so the change is -100 % and the score is 100.
TEST(RotationScoreReader, ReadsUsableRowsOnly) {
  struct Case {
    const char* what;
    Json row;
    std::optional<double> score;
    double chg;
  } cases[] = {
      {"change and volume", Json{{"instId", "SOL-USDT"}, {"last", "105"}, {"open24h", "100"}, {"vol24h", "1000"}},
       5 + std::log(1000.0) / 1000000, 5},
      {"a fall counts by its size", Json{{"instId", "SOL-USDT"}, {"last", "90"}, {"open24h", "100"}, {"vol24h", "1"}},
       10, -10},
      {"no opening price: no change", Json{{"instId", "SOL-USDT"}, {"last", "90"}, {"vol24h", "1"}}, 0, 0},
      {"a price as a JSON number reads as 0", Json{{"instId", "SOL-USDT"}, {"last", 90}, {"open24h", "100"}, {"vol24h", "1"}},
       100, -100},
      {"no volume at all sorts last", Json{{"instId", "SOL-USDT"}, {"last", "1"}, {"open24h", "1"}, {"vol24h", "0"}},
       -kInf, 0},
      {"volume as a number", Json{{"instId", "SOL-USDT"}, {"vol24h", 5}}, std::nullopt, 0},
      {"volume missing", Json{{"instId", "SOL-USDT"}, {"last", "1"}}, std::nullopt, 0},
      {"not quoted in USDT", Json{{"instId", "SOL-USD"}, {"vol24h", "5"}}, std::nullopt, 0},
      {"instrument id not a text", Json{{"instId", 5}, {"vol24h", "5"}}, std::nullopt, 0},
      {"not an object", Json::array({"SOL-USDT"}), std::nullopt, 0},
  };
  // A row counts only when it is an object with a text id ending in USDT and a volume given as
  // text; all other rows give nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<RotationScore> got = score_rotation_candidate(c.row);
    ASSERT_EQ(got.has_value(), c.score.has_value());
    if (!got) continue;
    EXPECT_EQ(got->inst_id, "SOL-USDT");
    EXPECT_DOUBLE_EQ(got->score, *c.score);
    EXPECT_DOUBLE_EQ(got->chg, c.chg);
  }
}

class PortfolioOps : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Every instrument has a minimum size of 0.001. ETH's 0.0002 is under it, so its panic sale is
    // blocked before any order is sent.
    fake.set_default(Venue::us, "/api/v5/public/instruments",
                     FakeReply::okx(Json::array({Json{{"minSz", "0.001"}, {"lotSz", "0.0001"}}})));
  }

  /// Market rows changing by `changes` percent, ids A-USDT, B-USDT, ... in order.
  static FakeReply universe(const std::vector<double>& changes) {
    // Each row opens at 100 and lasts at 100 + chg, so its change in percent is exactly chg. All
    // volumes are equal, so ranking depends only on the size of the change.
    Json rows = Json::array();
    char id = 'A';
    for (double chg : changes) {
      rows.push_back(Json{{"instId", std::string(1, id++) + "-USDT"},
                          {"last", format_plain(100 + chg)},
                          {"open24h", "100"},
                          {"vol24h", "1000"}});
    }
    return FakeReply::okx(rows);
  }

  /// The order bodies and the balance calls, so that a test sees what came first.
  std::vector<std::string> trade_calls() const {
    std::vector<std::string> calls;
    for (const RecordedRequest& r : fake.requests()) {
      if (r.path() == kBalancePath) calls.push_back("balance");
      if (r.path() == kOrderPath && r.method == "POST") calls.push_back(r.body);
    }
    return calls;
  }
};

// USDT and USD are cash and are not sold. The blocked ETH sale is reported inline among the
// results, joined by "; ", while only BTC and SOL post orders.
TEST_F(PortfolioOps, PanicSellSellsEveryCoinHolding) {
  account(Json::array({row("USDT", "100", "100"), row("BTC", "0.5", "30000", "60000"), row("USD", "50", "50"),
                       row("ETH", "0.0002", "0.6"), row("SOL", "3", "300")}));
  EXPECT_EQ(panic_sell(ctx).value(),
            "Panic sell executed: Order sell BTC-USDT sz=0.5000; ETH-USDT: Order blocked (ETH-USDT): Held amount "
            "0.0002 < OKX minSz requirement (0.0010). Sell manually or convert via exchange.; "
            "Order sell SOL-USDT sz=3.0000");
  EXPECT_EQ(order_bodies(), (std::vector<std::string>{sale_of("BTC-USDT", "0.5000"), sale_of("SOL-USDT", "3.0000")}));
}

// Both bodies get the same keys and balances, and both must answer alike. An empty text means only
// failure is checked, because the failing balance call's message is not fixed.
TEST_F(PortfolioOps, PanicSellAnswers) {
  struct Case {
    const char* what;
    std::optional<Json> keys;  // nothing: the fake's keys
    FakeReply balances;
    bool ok;
    std::string text;
  } cases[] = {
      {"only cash", std::nullopt, balance(Json::array({row("USDT", "5", "5"), row("USD", "5", "5")})), true,
       "No open positions to sell"},
      {"no keys", Json(), balance(Json::array()), false, "No API keys found"},
      {"keys of the wrong form", Json(5), balance(Json::array()), false, "Invalid API keys format"},
      {"keys that do not read", Json("[1]"), balance(Json::array()), false,
       "invalid type: integer, expected a string at line 1 column 2"},
      {"the balance call fails", std::nullopt, FakeReply::html(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.keys) {
      store_keys();
    } else if (c.keys->is_null()) {
      store().remove("api_keys");
    } else {
      store().set("api_keys", *c.keys);
    }
    fake.set_default(Venue::us, kBalancePath, c.balances);
    // Runs panic_sell and reset_paper in turn on the same state.
    for (auto body : {&panic_sell, &reset_paper}) {
      Outcome<std::string> got = body(ctx);
      EXPECT_EQ(got.ok(), c.ok);
      if (!c.text.empty()) {
        EXPECT_EQ(got.ok() ? got.value() : got.error(), c.text);
      }
    }
  }
  EXPECT_TRUE(order_bodies().empty());
}

// maxOpen of 2 keeps the two largest moves, C at -9 and A at +4. Only A is rising, so only A is
// bought, for 5 USDT.
TEST_F(PortfolioOps, RotationBuysTheRisingCoinsAmongTheStrongest) {
  account(Json::array({row("USDT", "100", "100"), row("BTC", "0.5", "30000", "60000")}));
  strategy(Json{{"maxOpen", 2}});
  // Ranked by size of move: -9 % (C) and +4 % (A) take the two places; only A rises.
  fake.enqueue(Venue::global, kTickersPath, universe({4, 3, -9, 1}));
  EXPECT_EQ(rotate_strongest(ctx).value(), "Rotate strongest: Order buy A-USDT sz=5");
  // Everything read, then the sale, then the buy.
  EXPECT_EQ(trade_calls(), (std::vector<std::string>{"balance", sale_of("BTC-USDT", "0.5000"), buy_of("A-USDT", "5")}));
  // Connection numbers rise with each request, so this shows the market list was fetched before
  // any balance was read.
  EXPECT_LT(fake.requests_to(kTickersPath).front().connection, fake.requests_to(kBalancePath).front().connection);
}

// Only a whole number of 0 or more is taken; 3.0, -1, "3", a missing key or text that is not JSON
// all give the default of 5 buys. 0 buys nothing, and 100 is limited by the 7 rows.
TEST_F(PortfolioOps, RotationPlacesFollowMaxOpen) {
  struct Case {
    std::optional<std::string> stored;
    std::size_t buys;
  } cases[] = {
      {R"({"maxOpen":3})", 3},   {R"({"maxOpen":3.0})", 5}, {R"({"maxOpen":-1})", 5},
      {R"({"maxOpen":"3"})", 5}, {R"({"maxOpen":0})", 0},   {R"({"other":1})", 5},
      {"not json", 5},           {std::nullopt, 5},         {R"({"maxOpen":100})", 7},
  };
  account(Json::array({row("USDT", "100", "100")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(nothing stored)"));
    fake.clear_requests();
    if (c.stored) {
      store().set("strategy_settings", Json(*c.stored));
    } else {
      store().remove("strategy_settings");
    }
    fake.enqueue(Venue::global, kTickersPath, universe({7, 6, 5, 4, 3, 2, 1}));
    const std::string text = rotate_strongest(ctx).value();
    EXPECT_EQ(order_bodies().size(), c.buys);
    if (c.buys == 0) {
      EXPECT_EQ(text, "Rotate strongest: nothing qualified");
    }
    if (c.buys == 3) {
      EXPECT_EQ(text, "Rotate strongest: Order buy A-USDT sz=5; Order buy B-USDT sz=5; Order buy C-USDT sz=5");
    }
  }
}

// Each failure comes before the balances are read, so nothing is sold and no balance call is made.
TEST_F(PortfolioOps, RotationFailuresSellNothing) {
  struct Case {
    const char* what;
    FakeReply universe;
    std::optional<Json> keys;  // nothing: the fake's keys; null: none stored
    std::string text;          // empty: any failure text
  } cases[] = {
      {"universe unreachable", FakeReply::connection_reset(), std::nullopt, ""},
      {"universe not JSON", FakeReply::html(200), std::nullopt, ""},
      {"no keys", universe({5}), Json(), "No API keys"},
      {"keys of the wrong form", universe({5}), Json(true), "Bad keys format"},
  };
  account(Json::array({row("BTC", "0.5", "30000", "60000")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.keys) {
      store_keys();
    } else if (c.keys->is_null()) {
      store().remove("api_keys");
    } else {
      store().set("api_keys", *c.keys);
    }
    fake.enqueue(Venue::global, kTickersPath, c.universe);
    Outcome<std::string> got = rotate_strongest(ctx);
    ASSERT_FALSE(got.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(got.error(), c.text);
    }
  }
  EXPECT_TRUE(fake.requests_to(kBalancePath).empty());
  EXPECT_TRUE(order_bodies().empty());
}

// A "data" that is not a list leaves nothing to buy, but the holdings are still sold.
TEST_F(PortfolioOps, RotationWithoutMarketRowsStillSells) {
  account(Json::array({row("BTC", "0.5", "30000", "60000")}));
  fake.enqueue(Venue::global, kTickersPath, FakeReply::json(Json{{"code", "0"}, {"data", Json::object()}}));
  EXPECT_EQ(rotate_strongest(ctx).value(), "Rotate strongest: nothing qualified");
  EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("BTC-USDT", "0.5000")});
}

class ForceExit : public PortfolioOps {};

// A holding sells when its loss is at least the threshold's size. At threshold 1: A at 98.9 is
// -1.1 % and sells, while B at -0.5 % does not. C has no average cost and no stored entry, so it
// sells only at threshold 0. E's average of "0" falls back to its stored 50, so 49 is -2 %. F's
// average of 100 wins over its stored 50, so 98 is -2 %.
TEST_F(ForceExit, SellsHoldingsAtOrPastTheThreshold) {
  struct Holding {
    const char* ccy;
    const char* avg_px;
    const char* last;
  };
  struct Case {
    const char* what;
    double threshold;
    std::vector<Holding> holdings;
    std::vector<std::string> sold;
  } cases[] = {
      {"threshold 1", 1, {{"A", "100", "98.9"}, {"B", "100", "99.5"}, {"C", "", "10"}}, {"A"}},
      {"threshold 0 sells at cost and without a basis", 0,
       {{"A", "100", "100"}, {"B", "", "10"}, {"C", "100", "101"}}, {"A", "B"}},
      {"a negative threshold tests like its size", -3, {{"A", "100", "97"}, {"B", "100", "97.5"}}, {"A"}},
      {"the stored entry stands in for a missing average cost", 1, {{"E", "0", "49"}, {"Z", "", "1"}}, {"E"}},
      {"the average cost wins over a stored entry", 1, {{"F", "100", "98"}}, {"F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    // Stored entries: Z's stored 0 gives no basis either.
    hold("E", 50);
    hold("F", 50);
    hold("Z", 0);
    Json rows = Json::array({row("USDT", "100", "100")});
    std::vector<std::pair<std::string, std::string>> quotes;
    for (const Holding& h : c.holdings) {
      // Each holding is 1 unit whose USD value equals its price, so a sale's size is always
      // 1.0000.
      rows.push_back(row(h.ccy, "1", h.last, h.avg_px));
      quotes.emplace_back(std::string(h.ccy) + "-USDT", h.last);
    }
    account(rows);
    prices(quotes);
    std::vector<std::string> expected_orders;
    std::string lines;
    for (const std::string& ccy : c.sold) {
      expected_orders.push_back(sale_of(ccy + "-USDT", "1.0000"));
      lines += (lines.empty() ? "" : "; ") + ("Order sell " + ccy + "-USDT sz=1.0000");
    }
    EXPECT_EQ(force_exit_losers(ctx, c.threshold).value(),
              "Force-exited " + std::to_string(c.sold.size()) + " position(s): " + lines);
    EXPECT_EQ(order_bodies(), expected_orders);
  }
}

// 99 against 100 is -1 %, short of 3 % in either sign. The reply shows the threshold as minus its
// size with one decimal.
TEST_F(ForceExit, NothingBelowShowsTheThresholdsSize) {
  account(Json::array({row("A", "1", "100", "100")}));
  for (double threshold : {-3.0, 3.0}) {
    prices({{"A-USDT", "99"}});
    EXPECT_EQ(force_exit_losers(ctx, threshold).value(), "No positions found below -3.0% threshold");
  }
  EXPECT_TRUE(order_bodies().empty());
}

// A's price request fails, so its USD value per unit of 49 becomes the price: -51 % against 100. B
// is at -10 %. The first sale is accepted and the second refused. Only the accepted sale is
// counted, and each outcome is logged once.
TEST_F(ForceExit, LogsEachSaleAndFailure) {
  account(Json::array({row("A", "1", "49", "100"), row("B", "1", "90", "100")}));
  hold("A", 100);
  // A's price request fails: its USD value per unit, 49, is the price.
  fake.enqueue(Venue::global, kTickerPath, FakeReply::html());
  prices({{"B-USDT", "90"}});
  fake.enqueue(Venue::us, kOrderPath, FakeReply::okx(Json::array({Json{{"ordId", "1"}, {"sCode", "0"}}})));
  fake.enqueue(Venue::us, kOrderPath, refused("Insufficient balance"));
  EXPECT_EQ(force_exit_losers(ctx, 1).value(),
            "Force-exited 1 position(s): Order sell A-USDT sz=1.0000; B-USDT: Order failed (B-USDT): Insufficient "
            "balance");
  const std::vector<std::string> lines = logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "✅ ForceExit sold A-USDT: Order sell A-USDT sz=1.0000"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "❌ ForceExit FAILED B-USDT: Order failed (B-USDT): Insufficient balance"),
            1);
  // The accepted sale also removed A's stored entry.
  EXPECT_EQ(entry_prices().count("A"), 0u);
}

// A has no average cost and no stored entry. With the threshold missing from the command body it
// counts as 0, so A sells.
TEST_F(ForceExit, OverHttpAMissingThresholdIsZero) {
  account(Json::array({row("A", "1", "10")}));
  prices({{"A-USDT", "10"}});
  EXPECT_EQ(dispatch_api_command(ctx, "force_exit_losers", Json::object()).value(),
            "Force-exited 1 position(s): Order sell A-USDT sz=1.0000");
}

}  // namespace
}  // namespace korvex::testing
