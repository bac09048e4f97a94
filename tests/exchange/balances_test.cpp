/*
 * Tests how exchange texts and balance replies are read. `exchange_number` accepts only decimal
 * texts, and `balances_of_reply` keeps only rows that pass its rules from the first data entry.
 * `coin_of_inst_id` strips "-USDT". `fetch_balances` is checked against the fake exchange. A
 * refused call still succeeds with no rows and logs the refusal at most once a minute; a reply
 * that cannot be read, or a timeout, is an error instead.
 */
#include "exchange/balances.hpp"

#include <gtest/gtest.h>

#include "exchange/exchange_number.hpp"
#include "exchange_fixture.hpp"
#include "state/process_state.hpp"

namespace korvex::testing {
namespace {

// Wraps detail rows in the success envelope: code "0" and one data entry holding them.
Json reply_with(Json details) {
  return Json{{"code", "0"}, {"msg", ""}, {"data", Json::array({Json{{"details", std::move(details)}}})}};
}

// Only JSON strings in plain decimal form parse. Spaces, separators, hex, a bare exponent and JSON
// numbers give nullopt, yet the infinity words and "NaN" still parse.
TEST(ExchangeNumber, ReadsOnlyDecimalTexts) {
  struct Case {
    Json value;
    std::optional<double> expected;
  } cases[] = {
      {"5", 5.0},        {"-0.25", -0.25},   {"+1.5e3", 1500.0}, {"1E-8", 1e-8},     {".5", 0.5},
      {"5.", 5.0},       {"", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1,000", std::nullopt},
      {"0x10", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt}, {"1.2.3", std::nullopt},
      {"nan(1)", std::nullopt}, {5, std::nullopt}, {nullptr, std::nullopt}, {Json::object(), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(exchange_number(c.value), c.expected) << c.value.dump();
  for (const char* word : {"inf", "INF", "Infinity", "-inf"}) {
    auto v = exchange_number(Json(word));
    ASSERT_TRUE(v.has_value()) << word;
    EXPECT_TRUE(std::isinf(*v)) << word;
  }
  auto nan = exchange_number(Json("NaN"));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// A row needs an object with a non-empty text ccy and a readable availBal text. An empty availBal
// drops the row, but a missing one falls back to cashBal. 0.00000001 counts as dust and drops,
// while 0.000000011 stays. Duplicate currencies are both kept in order, and missing eqUsd or avgPx
// read as 0.
TEST(BalanceRows, FollowTheRowRules) {
  auto rows = balances_of_reply(reply_with(Json::array({
      Json{{"ccy", "EMPTYAVAIL"}, {"availBal", ""}, {"cashBal", "5"}},
      Json{{"ccy", "CASHONLY"}, {"cashBal", "5"}},
      Json{{"ccy", "NUMBER"}, {"availBal", 5}},
      Json{{"ccy", "DUST"}, {"availBal", "0.00000001"}},
      Json{{"ccy", "JUSTOVER"}, {"availBal", "0.000000011"}},
      Json{{"ccy", ""}, {"availBal", "100"}},
      Json{{"availBal", "100"}},
      Json{{"ccy", 7}, {"availBal", "100"}},
      Json::object(),
      Json("BTC"),
      Json{{"ccy", "NAN"}, {"availBal", "nan"}},
      Json{{"ccy", "BTC"}, {"availBal", "0.5"}, {"eqUsd", "32500"}, {"avgPx", "60000"}},
      Json{{"ccy", "BTC"}, {"availBal", "0.1"}},
  })));
  struct Expected {
    const char* ccy;
    double avail, eq_usd, avg_px;
  } expected[] = {
      {"CASHONLY", 5, 0, 0},
      {"JUSTOVER", 0.000000011, 0, 0},
      {"BTC", 0.5, 32500, 60000},
      {"BTC", 0.1, 0, 0},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ccy, expected[i].ccy) << i;
    EXPECT_EQ(rows[i].avail, expected[i].avail) << i;
    EXPECT_EQ(rows[i].eq_usd, expected[i].eq_usd) << i;
    EXPECT_EQ(rows[i].avg_px, expected[i].avg_px) << i;
  }
}

// Only the first data entry's details are read: `second_only` has rows in its second entry and
// still gives none.
TEST(BalanceRows, RepliesOfOtherShapesGiveNoRows) {
  Json details = Json::array({Json{{"ccy", "BTC"}, {"availBal", "1"}}});
  Json second_only = Json{{"data", Json::array({Json{{"details", Json::array()}}, Json{{"details", details}}})}};
  const Json shapes[] = {
      Json::array(),
      Json{{"code", "0"}},
      Json{{"data", Json::object()}},
      Json{{"data", Json::array()}},
      Json{{"data", Json::array({Json::object()})}},
      Json{{"data", Json::array({Json{{"details", Json::object()}}})}},
      Json{{"data", Json::array({Json("x")})}},
      second_only,
  };
  for (const auto& shape : shapes) EXPECT_TRUE(balances_of_reply(shape).empty()) << shape.dump();
}

// Every case-sensitive "-USDT" is removed wherever it stands: "X-USDTY" becomes "XY" and
// "A-USDT-USDT" becomes "A".
TEST(CoinOfInstId, RemovesEveryUsdtSuffix) {
  struct Case {
    const char* inst_id;
    const char* coin;
  } cases[] = {
      {"BTC-USDT", "BTC"}, {"ETH", "ETH"},          {"USDT-USD", "USDT-USD"}, {"A-USDT-USDT", "A"},
      {"btc-usdt", "btc-usdt"}, {"-USDT", ""},     {"X-USDTY", "XY"},        {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(coin_of_inst_id(c.inst_id), c.coin) << c.inst_id;
}

using FetchBalances = ExchangeTest;

// The fake's default balance reply holds two rows, and a successful call writes nothing to the bot
// log.
TEST_F(FetchBalances, ReadsTheSignedBalanceCall) {
  auto rows = fetch_balances(ctx, fake.keys());
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ccy, "USDT");
  EXPECT_EQ((*rows)[0].avail, 1000.25);
  EXPECT_EQ((*rows)[1].ccy, "BTC");
  EXPECT_EQ((*rows)[1].avg_px, 60000);
  EXPECT_TRUE(get_bot_log(ctx).value().empty());
}

// A refusal at 59 s adds no line, but one at 60 s logs again. An empty message shows the code
// instead.
TEST_F(FetchBalances, RefusedCallGivesNoRowsAndTellsTheBotLogOnceAMinute) {
  ctx.clock.set(TimePoint(std::chrono::seconds(1714550950)));
  ApiKeys wrong{fake.keys().api_key, "not-the-secret", fake.keys().passphrase};
  auto log_lines = [&] { return get_bot_log(ctx).value(); };

  auto rows = fetch_balances(ctx, wrong);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[08:09:10] ⚠️ Balance API error: Invalid Sign"}));

  ctx.clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(fetch_balances(ctx, wrong).ok());
  EXPECT_EQ(log_lines().size(), 1u);

  ctx.clock.advance(std::chrono::seconds(1));
  fake.enqueue(Venue::us, "/api/v5/account/balance", FakeReply::okx_error("50001", ""));
  ASSERT_TRUE(fetch_balances(ctx, fake.keys()).value().empty());
  EXPECT_EQ(log_lines().back(), "[08:10:10] ⚠️ Balance API error: code 50001");
}

// An HTML 502 reply is an error without the "Balance request failed" prefix, which the timeout
// below carries. The shrunk 5 s limit is 250 ms, shorter than the 1500 ms delay.
TEST_F(FetchBalances, FailuresOfTheCall) {
  fake.enqueue(Venue::us, "/api/v5/account/balance", FakeReply::html(502));
  auto html = fetch_balances(ctx, fake.keys());
  ASSERT_FALSE(html.ok());
  EXPECT_FALSE(html.error().starts_with("Balance request failed")) << html.error();

  shrink_time_limits();
  fake.enqueue(Venue::us, "/api/v5/account/balance", FakeReply::delayed(std::chrono::milliseconds(1500)));
  EXPECT_EQ(fetch_balances(ctx, fake.keys()).error(),
            "Balance request failed: Timed out after 250 ms waiting for the reply");
}

}  // namespace
}  // namespace korvex::testing
