#include "state/entry_prices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "bookkeeping_fixture.hpp"

namespace korvex {
namespace {

using testing::BookkeepingTest;

TEST(EntryPriceReading, AcceptsOnlyObjectsOfNumbers) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    EntryPrices expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"object", Json{{"BTC", 50000}, {"ETH", 2.5}}, {{"BTC", 50000.0}, {"ETH", 2.5}}},
      {"empty object", Json::object(), {}},
      {"text holding an object", Json(R"({"BTC":50000})"), {{"BTC", 50000.0}}},
      {"text with white space around", Json(" \n\t{\"SOL\": 1.5}\r\n"), {{"SOL", 1.5}}},
      {"one member a text", Json{{"BTC", 1}, {"ETH", "2"}}, {}},
      {"one member null", Json{{"BTC", 1}, {"ETH", nullptr}}, {}},
      {"text with a member a text", Json(R"({"BTC":"1"})"), {}},
      {"text with trailing characters", Json(R"({"BTC":1} x)"), {}},
      {"text with a byte-order mark", Json("\xEF\xBB\xBF{\"BTC\":1}"), {}},
      {"text holding an array", Json("[1]"), {}},
      {"text that is not JSON", Json("{oops"), {}},
      {"number", Json(5), {}},
      {"array", Json::array({1, 2}), {}},
      {"text holding a text", Json(R"("{\"BTC\":1}")"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_prices_of(c.stored), c.expected) << c.name;
}

using SetEntryPriceOverride = BookkeepingTest;

TEST_F(SetEntryPriceOverride, KeepsOnlyFinitePositivePrices) {
  struct Case {
    double price;
    bool kept;
    const char* line;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.123456, true, "[System] Auto-saved entry price override for BTC: $0.1235"},
      {50000, true, "[System] Auto-saved entry price override for BTC: $50000.0000"},
      {0, false, "[System] Removed entry price override for sold asset: BTC"},
      {-3, false, "[System] Removed entry price override for sold asset: BTC"},
      {inf, false, "[System] Removed entry price override for sold asset: BTC"},
      {-inf, false, "[System] Removed entry price override for sold asset: BTC"},
      {std::nan(""), false, "[System] Removed entry price override for sold asset: BTC"},
  };
  for (const Case& c : cases) {
    put("cost_overrides", Json{{"BTC", 7}, {"ETH", 2}});
    set_entry_price_override(ctx(), "BTC", c.price);
    EXPECT_EQ(logged().back(), c.line) << c.price;
    EntryPrices expected{{"ETH", 2.0}};
    if (c.kept) expected["BTC"] = c.price;
    // Read back from the stored value itself: it must stay an object of numbers.
    std::optional<Json> value = stored("cost_overrides");
    ASSERT_TRUE(value && value->is_object()) << c.price;
    EXPECT_EQ(entry_prices_of(value), expected) << c.price;
  }
}

TEST_F(SetEntryPriceOverride, LogsTheRemovalAlsoWithoutAnEntry) {
  put("cost_overrides", Json{{"ETH", 2}});
  set_entry_price_override(ctx(), "BTC", 0);
  EXPECT_EQ(logged(), std::vector<std::string>{"[System] Removed entry price override for sold asset: BTC"});
  EXPECT_EQ(*stored("cost_overrides"), (Json{{"ETH", 2.0}}));
}

TEST_F(SetEntryPriceOverride, WritesAStoredTextBackAsAnObject) {
  put("cost_overrides", Json(R"({"BTC":50000})"));
  set_entry_price_override(ctx(), "ETH", 3000);
  EXPECT_EQ(*stored("cost_overrides"), (Json{{"BTC", 50000.0}, {"ETH", 3000.0}}));
}

TEST_F(SetEntryPriceOverride, ReplacesAMalformedMap) {
  put("cost_overrides", Json{{"BTC", 1}, {"bad", "x"}});
  set_entry_price_override(ctx(), "ETH", 3000);
  EXPECT_EQ(*stored("cost_overrides"), (Json{{"ETH", 3000.0}}));
}

TEST(SetEntryPriceOverrideWithoutStore, ChangesAndLogsNothing) {
  AppContext ctx;  // no settings folder: the store cannot be opened
  set_entry_price_override(ctx, "BTC", 100);
  clear_entry_price_override(ctx, "BTC");
  EXPECT_TRUE(get_bot_log(ctx).value().empty());
}

using CostOverrideCommands = BookkeepingTest;

TEST_F(CostOverrideCommands, SaveThenGetWritesWholeNumbersAsFloats) {
  ASSERT_EQ(save_cost_overrides(ctx(), Json{{"BTC", 50000}}).value(), "Cost overrides saved");
  EXPECT_EQ(get_cost_overrides(ctx()).value(), R"({"BTC":50000.0})");
  ASSERT_TRUE(save_cost_overrides(ctx(), Json{{"SOL", 0.1}, {"BTC", 1e-7}}).ok());
  EXPECT_EQ(Json::parse(get_cost_overrides(ctx()).value()), (Json{{"SOL", 0.1}, {"BTC", 1e-7}}));
}

TEST_F(CostOverrideCommands, EmptyObjectClearsEveryPrice) {
  put("cost_overrides", Json{{"BTC", 1}, {"ETH", 2}});
  ASSERT_EQ(save_cost_overrides(ctx(), Json::object()).value(), "Cost overrides saved");
  EXPECT_EQ(get_cost_overrides(ctx()).value(), "{}");
}

TEST_F(CostOverrideCommands, AnythingButAnObjectOfNumbersChangesNothing) {
  const Json refused[] = {nullptr, Json(5), Json("{\"BTC\":1}"), Json::array({1}),
                          Json{{"BTC", 1}, {"ETH", "2"}}, Json{{"BTC", nullptr}}};
  put("cost_overrides", Json{{"BTC", 7}});
  for (const Json& value : refused) {
    Outcome<std::string> r = save_cost_overrides(ctx(), value);
    EXPECT_FALSE(r.ok()) << value;
    EXPECT_EQ(*stored("cost_overrides"), (Json{{"BTC", 7}})) << value;
  }
}

TEST_F(CostOverrideCommands, GetAnswersEmptyForMalformedValues) {
  put("cost_overrides", Json{{"BTC", 1}, {"bad", true}});
  EXPECT_EQ(get_cost_overrides(ctx()).value(), "{}");
  put("cost_overrides", Json(R"({"BTC":50000})"));
  EXPECT_EQ(get_cost_overrides(ctx()).value(), R"({"BTC":50000.0})");
}

TEST(CostOverrideCommandsWithoutStore, FailWithTheStoreText) {
  AppContext ctx;
  const std::string store_error = ctx.open_settings().error();
  EXPECT_EQ(get_cost_overrides(ctx).error(), store_error);
  EXPECT_EQ(save_cost_overrides(ctx, Json{{"BTC", 1}}).error(), store_error);
}

TEST(CostOverrideSaveFailure, FailsTheCommandAndKeepsBookkeepingInMemory) {
  testing::TempDir dir;
  // A file where the settings folder should be: the store opens, every save fails.
  testing::write_file(dir.path() / "blocked", "");
  AppContext ctx(dir.path() / "blocked");
  Outcome<std::string> saved = save_cost_overrides(ctx, Json{{"BTC", 1}});
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().empty());
  set_entry_price_override(ctx, "ETH", 2);
  EXPECT_EQ(get_bot_log(ctx).value().back().substr(11),
            "[System] Auto-saved entry price override for ETH: $2.0000");
  EXPECT_EQ(load_entry_prices(ctx).count("ETH"), 1u);
}

using EntryPricesRestart = BookkeepingTest;

TEST_F(EntryPricesRestart, SurviveANewProcess) {
  set_entry_price_override(ctx(), "BTC", 65000.5);
  set_entry_price_override(ctx(), "SOL", 150);
  set_entry_price_override(ctx(), "SOL", 0);
  restart();
  EXPECT_EQ(load_entry_prices(ctx()), (EntryPrices{{"BTC", 65000.5}}));
}

using EntryPricesConcurrency = BookkeepingTest;

TEST_F(EntryPricesConcurrency, ParallelWritersLoseNoCoin) {
  constexpr int kThreads = 4;
  constexpr int kCoinsEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kCoinsEach; ++i) {
        const std::string coin = "C" + std::to_string(t) + "_" + std::to_string(i);
        set_entry_price_override(ctx(), coin, 1.0 + i);
        // Every other coin is sold again; its removal must not be undone by a racer.
        if (i % 2 == 1) set_entry_price_override(ctx(), coin, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EntryPrices prices = load_entry_prices(ctx());
  EXPECT_EQ(prices.size(), static_cast<std::size_t>(kThreads * (kCoinsEach + 1) / 2));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCoinsEach; i += 2) {
      EXPECT_EQ(prices["C" + std::to_string(t) + "_" + std::to_string(i)], 1.0 + i);
    }
  }
}

}  // namespace
}  // namespace korvex
