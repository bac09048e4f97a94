#include "state/trade_restrictions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bookkeeping_fixture.hpp"

namespace korvex {
namespace {

using Strings = std::vector<std::string>;

Strings sorted(Strings coins) {
  std::sort(coins.begin(), coins.end());
  return coins;
}

Strings sorted_texts(const Json& array) { return sorted(array.get<Strings>()); }

Strings members(const Guarded<std::unordered_set<std::string>>& set) {
  std::unordered_set<std::string> copy = set.copy();
  return sorted(Strings(copy.begin(), copy.end()));
}

TEST(CoinOfArgument, UpperCasesByFullUnicodeMappingThenDropsTheQuote) {
  struct Case {
    const char* argument;
    const char* coin;
  };
  const Case cases[] = {
      {"btc-usdt", "BTC"},
      {"BTC-USDT", "BTC"},
      {"btc", "BTC"},
      {"usdt-usd", "USDT-USD"},
      {"a-usdt-usdt", "A"},
      {"x-usdty", "XY"},
      {"-usdt", ""},
      {"a-us-usdtdt", "A-USDT"},  // one pass from the left: a new match is left alone
      {"ß", "SS"},
      {"straße-usdt", "STRASSE"},
      {"\xEF\xAC\x81", "FI"},  // U+FB01 ligature fi
      {"istanbul", "ISTANBUL"},  // root locale: no dotted capital I
      {"\xC3\xA9th", "\xC3\x89TH"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(coin_of_argument(c.argument), c.coin) << c.argument;
}

using AssetLocks = testing::BookkeepingTest;

TEST_F(AssetLocks, FullLockTakesTheCoinFromTheTrailSetAndUnlockDropsItsPeak) {
  ctx().trail_lock_set.with([](auto& s) { s.insert("SOL"); });
  ctx().peak_prices.with([](auto& p) { p["SOL"] = 150.0; p["ETH"] = 3000.0; });

  EXPECT_EQ(toggle_full_lock(ctx(), "sol-usdt").value(), "full_locked");
  EXPECT_EQ(ctx().full_lock_set.copy(), (std::unordered_set<std::string>{"SOL"}));
  EXPECT_TRUE(ctx().trail_lock_set.copy().empty());
  EXPECT_EQ(logged().back(), "[HoldLock] SOL \u2192 full_locked");
  EXPECT_EQ(*stored("full_lock_assets"), Json::array({"SOL"}));
  EXPECT_EQ(*stored("trail_lock_assets"), Json::array());
  EXPECT_EQ(ctx().peak_prices.copy().count("SOL"), 1u);  // locking keeps the peak

  EXPECT_EQ(toggle_full_lock(ctx(), "SOL").value(), "unlocked");
  EXPECT_TRUE(ctx().full_lock_set.copy().empty());
  EXPECT_EQ(ctx().peak_prices.copy(), (std::unordered_map<std::string, double>{{"ETH", 3000.0}}));
  EXPECT_EQ(logged().back(), "[HoldLock] SOL \u2192 unlocked");
  EXPECT_EQ(*stored("full_lock_assets"), Json::array());
}

TEST_F(AssetLocks, TrailLockMovesAFullyLockedCoin) {
  ASSERT_EQ(toggle_full_lock(ctx(), "eth").value(), "full_locked");
  EXPECT_EQ(toggle_trail_lock(ctx(), "ETH-USDT").value(), "trail_locked");
  EXPECT_TRUE(ctx().full_lock_set.copy().empty());
  EXPECT_EQ(ctx().trail_lock_set.copy(), (std::unordered_set<std::string>{"ETH"}));
  EXPECT_EQ(logged().back(), "[TrailLock] ETH \u2192 trail_locked");
  EXPECT_EQ(to_json_text(get_asset_locks(ctx()).value()), R"({"full":[],"trail":["ETH"]})");
  ctx().peak_prices.with([](auto& p) { p["ETH"] = 1.0; });
  EXPECT_EQ(toggle_trail_lock(ctx(), "eth").value(), "unlocked");
  EXPECT_TRUE(ctx().peak_prices.copy().empty());
  EXPECT_EQ(logged().back(), "[TrailLock] ETH \u2192 unlocked");
}

TEST_F(AssetLocks, NothingLockedAnswersTwoEmptyArrays) {
  EXPECT_EQ(to_json_text(get_asset_locks(ctx()).value()), R"({"full":[],"trail":[]})");
}

TEST_F(AssetLocks, LoadReadsArraysOrTextsHoldingThemAndAddsNothingElse) {
  struct Case {
    const char* name;
    Json stored;
    Strings loaded;
  };
  const Case cases[] = {
      {"array", Json::array({"ETH", "BTC"}), {"BTC", "ETH"}},
      {"text holding an array", Json(R"(["ETH"])"), {"ETH"}},
      {"text with white space", Json(" [\"ETH\"]\n"), {"ETH"}},
      {"array with a number", Json::array({1, "ETH"}), {}},
      {"text holding an array with a number", Json(R"([1,"ETH"])"), {}},
      {"text that is not JSON", Json("[\"ETH\""), {}},
      {"object", Json{{"ETH", true}}, {}},
      {"number", Json(5), {}},
  };
  for (const Case& c : cases) {
    AppContext fresh(dir_.path());
    SettingsStore& s = *fresh.open_settings().value();
    s.set("full_lock_assets", c.stored);
    s.set("trail_lock_assets", c.stored);
    load_asset_locks(fresh);
    EXPECT_EQ(members(fresh.full_lock_set), c.loaded) << c.name;
    Json locks = get_asset_locks(fresh).value();
    EXPECT_EQ(sorted_texts(locks["trail"]), c.loaded) << c.name;
  }
}

TEST_F(AssetLocks, LoadUnitesWithTheSetsInMemory) {
  ctx().full_lock_set.with([](auto& s) { s.insert("BTC"); });
  put("full_lock_assets", Json::array({"ETH", "BTC"}));
  load_asset_locks(ctx());
  EXPECT_EQ(ctx().full_lock_set.copy(), (std::unordered_set<std::string>{"BTC", "ETH"}));
  save_asset_locks(ctx());
  EXPECT_EQ(sorted_texts(*stored("full_lock_assets")), (Strings{"BTC", "ETH"}));
}

TEST_F(AssetLocks, ReleaseAfterSaleDropsTheTrailLockAndWritesIt) {
  ASSERT_EQ(toggle_trail_lock(ctx(), "SOL").value(), "trail_locked");
  release_trail_lock_after_sale(ctx(), "SOL");
  EXPECT_TRUE(ctx().trail_lock_set.copy().empty());
  EXPECT_EQ(*stored("trail_lock_assets"), Json::array());
}

TEST(AssetLocksWithoutStore, TogglesStillWorkInMemory) {
  AppContext ctx;
  EXPECT_EQ(toggle_full_lock(ctx, "btc").value(), "full_locked");
  EXPECT_EQ(toggle_trail_lock(ctx, "btc").value(), "trail_locked");
  EXPECT_EQ(to_json_text(get_asset_locks(ctx).value()), R"({"full":[],"trail":["BTC"]})");
}

using DoNotTrade = testing::BookkeepingTest;

TEST_F(DoNotTrade, ListSortsByBytes) {
  ctx().do_not_trade.with([](auto& s) { s.insert({"B", "AB", "AAA", "b", "ABCD", "ABC"}); });
  EXPECT_EQ(get_restricted_coins(ctx()).value(), (Strings{"AAA", "AB", "ABC", "ABCD", "B", "b"}));
}

TEST_F(DoNotTrade, ComplianceAdditionListsTheUpperCasedCoinOnce) {
  EXPECT_TRUE(add_to_do_not_trade(ctx(), "eth-usdt"));
  EXPECT_TRUE(is_do_not_trade(ctx(), "ETH"));
  EXPECT_EQ(logged(), (Strings{"[\u26D4 DO-NOT-TRADE] ETH added to restricted list due to "
                               "compliance/restriction error."}));
  EXPECT_EQ(*stored("restricted_coins"), Json(R"(["ETH"])"));

  // A second refusal neither logs nor writes the list again (the stored layout stays).
  put("restricted_coins", Json(R"([ "ETH" ])"));
  EXPECT_FALSE(add_to_do_not_trade(ctx(), "ETH-USDT"));
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_EQ(*stored("restricted_coins"), Json(R"([ "ETH" ])"));
}

TEST_F(DoNotTrade, RemoveAnswersAlsoForAnUnlistedCoin) {
  put("restricted_coins", Json(R"(["ABC","DEF"])"));
  load_do_not_trade(ctx());
  EXPECT_EQ(remove_restricted_coin(ctx(), "xyz").value(), "XYZ removed from restricted list.");
  EXPECT_EQ(logged().back(), "[System] XYZ removed from Do-Not-Trade list.");
  EXPECT_EQ(remove_restricted_coin(ctx(), "abc-usdt").value(), "ABC removed from restricted list.");
  EXPECT_EQ(get_restricted_coins(ctx()).value(), (Strings{"DEF"}));
  EXPECT_EQ(*stored("restricted_coins"), Json(R"(["DEF"])"));
}

TEST_F(DoNotTrade, ClearStoresAnEmptyListThatStaysEmptyAfterARestart) {
  ASSERT_TRUE(add_to_do_not_trade(ctx(), "XYZ-USDT"));
  EXPECT_EQ(clear_restricted_coins(ctx()).value(), "Restricted list cleared.");
  EXPECT_EQ(logged().back(), "[System] Do-Not-Trade list cleared.");
  EXPECT_EQ(*stored("restricted_coins"), Json("[]"));
  restart();
  load_do_not_trade(ctx());
  EXPECT_TRUE(get_restricted_coins(ctx()).value().empty());
}

TEST_F(DoNotTrade, StartUpLoadTakesOnlyATextHoldingAnArrayOfTexts) {
  struct Case {
    const char* name;
    Json stored;
    Strings loaded;
  };
  const Case cases[] = {
      {"text", Json(R"(["btc-usdt","Eth"])"), {"Eth", "btc-usdt"}},
      {"array rather than text", Json::array({"BTC"}), {}},
      {"text that is not JSON", Json("BTC,ETH"), {}},
      {"text with a number", Json(R"(["BTC",1])"), {}},
      {"number", Json(7), {}},
  };
  for (const Case& c : cases) {
    AppContext fresh(dir_.path());
    fresh.do_not_trade.with([](auto& s) { s.insert("KEPT"); });
    fresh.open_settings().value()->set("restricted_coins", c.stored);
    load_do_not_trade(fresh);
    Strings expected = c.loaded;
    expected.push_back("KEPT");  // the load never empties the set first
    EXPECT_EQ(get_restricted_coins(fresh).value(), sorted(expected)) << c.name;
  }
}

TEST(DoNotTradeWithoutStore, ChangesStayInMemory) {
  AppContext ctx;
  EXPECT_TRUE(add_to_do_not_trade(ctx, "abc-usdt"));
  load_do_not_trade(ctx);
  EXPECT_EQ(get_restricted_coins(ctx).value(), (Strings{"ABC"}));
  EXPECT_EQ(remove_restricted_coin(ctx, "ABC").value(), "ABC removed from restricted list.");
  EXPECT_EQ(clear_restricted_coins(ctx).value(), "Restricted list cleared.");
}

using CoinStateRestart = testing::BookkeepingTest;

TEST_F(CoinStateRestart, DoNotTradeAndLocksSurviveANewProcess) {
  add_to_do_not_trade(ctx(), "ABC-USDT");
  add_to_do_not_trade(ctx(), "DEF-USDT");
  ASSERT_TRUE(remove_restricted_coin(ctx(), "DEF").ok());
  ASSERT_TRUE(toggle_full_lock(ctx(), "BTC").ok());
  ASSERT_TRUE(toggle_trail_lock(ctx(), "SOL").ok());
  ASSERT_TRUE(toggle_full_lock(ctx(), "ETH").ok());
  ASSERT_TRUE(toggle_full_lock(ctx(), "ETH").ok());
  restart();
  EXPECT_TRUE(get_restricted_coins(ctx()).value().empty());  // only start-up loads it
  load_do_not_trade(ctx());
  EXPECT_EQ(get_restricted_coins(ctx()).value(), (Strings{"ABC"}));
  EXPECT_EQ(to_json_text(get_asset_locks(ctx()).value()), R"({"full":["BTC"],"trail":["SOL"]})");
}

using AssetLocksConcurrency = testing::BookkeepingTest;

TEST_F(AssetLocksConcurrency, ParallelTogglesAndLoadsLoseNoChange) {
  // Each worker locks its own coins, unlocks every other one again, and toggles one
  // shared coin an even number of times; a reader keeps loading the stored lists.
  constexpr int kWorkers = 4;
  constexpr int kCoins = 20;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)get_asset_locks(ctx());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([this, t] {
      for (int i = 0; i < kCoins; ++i) {
        const std::string coin = "C" + std::to_string(t) + "_" + std::to_string(i);
        if (t % 2 == 0) {
          (void)toggle_full_lock(ctx(), coin);
        } else {
          (void)toggle_trail_lock(ctx(), coin);
        }
        if (i % 2 == 1) (void)toggle_full_lock(ctx(), coin);  // moves or unlocks it
        (void)toggle_trail_lock(ctx(), "SHARED");
        (void)toggle_trail_lock(ctx(), "SHARED");
      }
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  reader.join();

  Strings full, trail;
  for (int t = 0; t < kWorkers; ++t) {
    for (int i = 0; i < kCoins; ++i) {
      const std::string coin = "C" + std::to_string(t) + "_" + std::to_string(i);
      if (t % 2 == 0 && i % 2 == 0) full.push_back(coin);
      if (t % 2 == 1) (i % 2 == 0 ? trail : full).push_back(coin);
    }
  }
  // Memory and file agree, and a load after the fact brings nothing back.
  Json locks = get_asset_locks(ctx()).value();
  EXPECT_EQ(sorted_texts(locks["full"]), sorted(full));
  EXPECT_EQ(sorted_texts(locks["trail"]), sorted(trail));
  EXPECT_EQ(sorted_texts(*stored("full_lock_assets")), sorted(full));
  EXPECT_EQ(sorted_texts(*stored("trail_lock_assets")), sorted(trail));
}

using DoNotTradeConcurrency = testing::BookkeepingTest;

TEST_F(DoNotTradeConcurrency, ParallelAdditionsAndRemovalsLoseNoCoin) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string coin = "C" + std::to_string(t) + "_" + std::to_string(i);
        add_to_do_not_trade(ctx(), coin + "-usdt");
        if (i % 2 == 1) (void)remove_restricted_coin(ctx(), coin);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Strings expected;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; i += 2) expected.push_back("C" + std::to_string(t) + "_" + std::to_string(i));
  }
  EXPECT_EQ(get_restricted_coins(ctx()).value(), sorted(expected));
  auto file_list = Json::parse(stored("restricted_coins")->get<std::string>());
  EXPECT_EQ(sorted_texts(file_list), sorted(expected));
}

}  // namespace
}  // namespace korvex
