#include "state/bot_purchased.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bookkeeping_fixture.hpp"

namespace korvex {
namespace {

using Strings = std::vector<std::string>;
using BotPurchased = testing::BookkeepingTest;

TEST_F(BotPurchased, KeepsFirstPurchaseOrderAndEachCoinOnce) {
  add_bot_purchased(ctx(), "BTC");
  add_bot_purchased(ctx(), "SOL");
  add_bot_purchased(ctx(), "BTC");
  EXPECT_EQ(*stored("bot_purchased"), Json(R"(["BTC","SOL"])"));
  EXPECT_EQ(get_bot_purchased(ctx()).value(), (Strings{"BTC", "SOL"}));
  remove_bot_purchased(ctx(), "BTC");
  remove_bot_purchased(ctx(), "SOL");
  EXPECT_EQ(*stored("bot_purchased"), Json("[]"));
}

TEST_F(BotPurchased, MembershipIsByteForByte) {
  add_bot_purchased(ctx(), "btc");
  add_bot_purchased(ctx(), "BTC");
  remove_bot_purchased(ctx(), "Btc");
  EXPECT_EQ(get_bot_purchased(ctx()).value(), (Strings{"btc", "BTC"}));
}

TEST_F(BotPurchased, RemovingAnUnlistedCoinWritesNothing) {
  put("bot_purchased", Json(" [ \"ETH\" ] "));
  remove_bot_purchased(ctx(), "BTC");
  EXPECT_EQ(*stored("bot_purchased"), Json(" [ \"ETH\" ] "));
}

TEST_F(BotPurchased, RemovingWithoutTheKeyDoesNotCreateIt) {
  remove_bot_purchased(ctx(), "BTC");
  EXPECT_FALSE(store().has("bot_purchased"));
}

TEST_F(BotPurchased, AddingOverAValueOfTheWrongShapeStartsAFreshList) {
  const Json wrong[] = {Json(5), Json::array({"ETH"}), Json("not json"), Json("[1,\"ETH\"]")};
  for (const Json& value : wrong) {
    put("bot_purchased", value);
    add_bot_purchased(ctx(), "BTC");
    EXPECT_EQ(*stored("bot_purchased"), Json(R"(["BTC"])")) << value;
  }
}

TEST_F(BotPurchased, GetReadsTheStoredTextOrFailsWithThePosition) {
  struct Case {
    std::optional<Json> stored;
    Outcome<Strings> expected;
  };
  const Case cases[] = {
      {std::nullopt, Strings{}},
      {Json(5), Strings{}},
      {Json::array({"BTC"}), Strings{}},
      {Json(R"(["A","B"])"), Strings{"A", "B"}},
      {Json("[1]"), fail("invalid type: integer `1`, expected a string at line 1 column 2")},
      {Json("[\"a\",\n  true]"),
       fail("invalid type: boolean `true`, expected a string at line 2 column 6")},
      // A wrongly typed array or object is named before its opening bracket is read.
      {Json("[\"a\", [\"b\"]]"), fail("invalid type: sequence, expected a string at line 1 column 6")},
      {Json(R"({"a":1})"), fail("invalid type: map, expected a sequence at line 1 column 0")},
      {Json(R"( "x")"), fail("invalid type: string \"x\", expected a sequence at line 1 column 4")},
      // The first fault in reading order decides, a wrong type before broken syntax.
      {Json("[1"), fail("invalid type: integer `1`, expected a string at line 1 column 2")},
      {Json(R"(["a"] x)"), fail("trailing characters at line 1 column 7")},
      {Json(""), fail("EOF while parsing a value at line 1 column 0")},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      put("bot_purchased", *c.stored);
    } else {
      store().remove("bot_purchased");
    }
    Outcome<Strings> got = get_bot_purchased(ctx());
    const std::string label = c.stored ? c.stored->dump() : "absent";
    ASSERT_EQ(got.ok(), c.expected.ok()) << label;
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.expected.value()) << label;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << label;
    }
  }
}

TEST_F(BotPurchased, GetFailsOnTextThatIsNotJsonWithTheReadersMessage) {
  put("bot_purchased", Json("[\"BTC\""));
  Outcome<Strings> got = get_bot_purchased(ctx());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "EOF while parsing a list at line 1 column 6");
}

TEST(BotPurchasedWithoutStore, MarksDoNothingAndTheReaderFails) {
  AppContext ctx;
  add_bot_purchased(ctx, "BTC");
  remove_bot_purchased(ctx, "BTC");
  EXPECT_TRUE(get_bot_log(ctx).value().empty());
  Outcome<Strings> purchased = get_bot_purchased(ctx);
  ASSERT_FALSE(purchased.ok());
  EXPECT_EQ(purchased.error(), ctx.open_settings().error());
}

using BotPurchasedConcurrency = testing::BookkeepingTest;

TEST_F(BotPurchasedConcurrency, ParallelMarksLoseNoCoin) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string coin = "C" + std::to_string(t) + "_" + std::to_string(i);
        add_bot_purchased(ctx(), coin);
        add_bot_purchased(ctx(), "SHARED");
        if (i % 2 == 1) remove_bot_purchased(ctx(), coin);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Strings coins = get_bot_purchased(ctx()).value();
  std::sort(coins.begin(), coins.end());
  Strings expected{"SHARED"};
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; i += 2) expected.push_back("C" + std::to_string(t) + "_" + std::to_string(i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(coins, expected);
}

}  // namespace
}  // namespace korvex
