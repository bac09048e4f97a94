/*
 * Tests the portfolio summary and the positions list, both built from one balance reply that the
 * trading fixture's fake exchange serves. Each test queues replies for the balance path and
 * compares the exact text each view returns, error wording included; the two views word missing or
 * unreadable key records differently. The summary appends the session counters kept in the
 * context. Instead of failing on an exchange error, the positions view returns an empty list and
 * writes to the bot log, holding back a repeat of the same line for a time.
 */
#include "exchange/portfolio.hpp"

#include <gtest/gtest.h>

#include "trading_fixture.hpp"

namespace korvex::testing {
namespace {

using Portfolio = TradingTest;

// total is passed through as given, so a caller can make it a JSON number or a non-finite text and
// test how totalEq is read.
Json reply_of(Json details, Json total = "1650.25") {
  return Json{{"code", "0"}, {"msg", ""}, {"data", Json::array({Json{{"totalEq", total}, {"details", details}}})}};
}

TEST_F(Portfolio, KeyRecordTextsOfEachView) {
  SettingsStore& store = *ctx.open_settings().value();
  // Without a key record neither view can sign, so each fails before any request is sent, as the
  // last check confirms.
  store.remove("api_keys");
  EXPECT_EQ(get_portfolio(ctx).error(), "No API keys found. Add keys in Settings.");
  EXPECT_EQ(get_positions(ctx).error(), "No API keys found");
  store.set("api_keys", Json(42));
  EXPECT_EQ(get_portfolio(ctx).error(), "API keys format invalid - please re-save keys");
  EXPECT_EQ(get_positions(ctx).error(), "Invalid API keys format");
  const std::string partial = R"({"api_key":"k"})";
  store.set("api_keys", Json(partial));
  // A record that parses but lacks fields gives both views the key parser's own text.
  EXPECT_EQ(get_portfolio(ctx).error(), parse_api_keys(partial).error());
  EXPECT_EQ(get_positions(ctx).error(), parse_api_keys(partial).error());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Portfolio, SummaryOfVariedReplies) {
  ctx.win_count.with([](std::uint32_t& n) { n = 3; });
  ctx.loss_count.with([](std::uint32_t& n) { n = 2; });
  ctx.session_pnl.with([](double& pnl) { pnl = 12.5; });
  // session_pnl 12.5 appears as both realized and daily pnl, and closed_trades is wins plus
  // losses, 3 + 2 = 5.
  const std::string counters = R"("realized_pnl":12.5,"daily_pnl":12.5,"wins":3,"losses":2,"closed_trades":5})";
  // In the first case cash_usd is the USD and USDT rows, 100 + 50.5 = 150.5, while total_usd is
  // totalEq as given, not a sum of rows. With no details the total still comes through (7.0); an
  // empty data list, or a totalEq given as a JSON number, reads as 0.0; one that parses to
  // infinity becomes null.
  struct Case {
    const char* what;
    Json reply;
    std::string head;  // the members before the counters
  } cases[] = {
      {"cash rows and holdings",
       reply_of(Json::array({Json{{"ccy", "USD"}, {"eqUsd", "100"}}, Json{{"ccy", "USDT"}, {"eqUsd", "50.5"}},
                             Json{{"ccy", "BTC"}, {"eqUsd", "650"}}, Json{{"ccy", "DUST"}, {"eqUsd", "0.99"}},
                             Json{{"ccy", "ONE"}, {"eqUsd", "1"}}, Json{{"ccy", "NOVALUE"}},
                             Json{{"eqUsd", "5"}}, Json{{"ccy", 7}, {"eqUsd", "5"}}, Json{{"ccy", "NUM"}, {"eqUsd", 5}}})),
       R"({"total_usd":1650.25,"cash_usd":150.5,"open_count":4,)"},
      {"an empty data list", Json{{"code", "0"}, {"data", Json::array()}},
       R"({"total_usd":0.0,"cash_usd":0.0,"open_count":0,)"},
      {"no details, still a total", Json{{"code", "0"}, {"data", Json::array({Json{{"totalEq", "7"}}})}},
       R"({"total_usd":7.0,"cash_usd":0.0,"open_count":0,)"},
      {"a total that does not read", reply_of(Json::array(), 1650.25), R"({"total_usd":0.0,"cash_usd":0.0,"open_count":0,)"},
      {"a total that is not finite", reply_of(Json::array(), "inf"), R"({"total_usd":null,"cash_usd":0.0,"open_count":0,)"},
  };
  for (const Case& c : cases) {
    fake.enqueue(Venue::us, kBalancePath, FakeReply::json(c.reply));
    EXPECT_EQ(get_portfolio(ctx).value(), c.head + counters) << c.what;
  }
}

TEST_F(Portfolio, SummaryRefusesAnExchangeError) {
  struct Case {
    Json reply;
    const char* error;
  } cases[] = {
      {Json{{"code", "50111"}, {"msg", "Invalid OK-ACCESS-KEY"}, {"data", Json::array()}},
       "Balance API error: Invalid OK-ACCESS-KEY"},
      {Json{{"code", "50111"}, {"msg", ""}}, "Balance API error: "},
      {Json{{"code", 0}, {"msg", 5}, {"data", Json::array()}}, "Balance API error: unknown"},
      {Json{{"data", Json::array()}}, "Balance API error: unknown"},
      {Json::array(), "Balance API error: unknown"},
  };
  for (const Case& c : cases) {
    // The 401 status does not decide here, the JSON body does. A msg is quoted as it stands, even
    // when empty; a non-string msg, a missing code or a reply that is not an object gives unknown,
    // and a code 0 sent as a number is not taken for success.
    fake.enqueue(Venue::us, kBalancePath, FakeReply::json(c.reply, 401));
    EXPECT_EQ(get_portfolio(ctx).error(), c.error) << c.reply.dump();
  }
  // The summary returns its error without writing to the bot log.
  EXPECT_TRUE(logged().empty());
}

TEST_F(Portfolio, PositionsOfVariedRows) {
  ctx.open_settings().value()->set("cost_overrides", Json{{"SOL", 2.5}, {"ETH", 3000.0}});
  const Json details = Json::array({
      Json{{"ccy", "BTC"}, {"cashBal", "2"}, {"eqUsd", "30"}, {"avgPx", "10"}},
      Json{{"ccy", "USDT"}, {"cashBal", "100"}, {"eqUsd", "100"}},
      Json{{"ccy", "USD"}, {"cashBal", "100"}, {"eqUsd", "100"}},
      Json{{"ccy", "SOL"}, {"availBal", "4"}, {"eqUsd", "12"}, {"avgPx", "0"}},
      Json{{"ccy", "ADA"}, {"cashBal", "10"}, {"eqUsd", "5"}, {"avgPx", ""}},
      Json{{"ccy", "DUST"}, {"cashBal", "1"}, {"eqUsd", "0.99"}},
      Json{{"ccy", "ONE"}, {"cashBal", "1"}, {"eqUsd", "1"}},
      Json{{"ccy", "ETH"}, {"cashBal", "0.5"}},
      Json{{"ccy", "EMPTYCASH"}, {"cashBal", ""}, {"availBal", "5"}, {"eqUsd", "50"}},
      Json{{"ccy", "TINY"}, {"cashBal", "0.000000009"}, {"eqUsd", "0"}},
      Json{{"cashBal", "1"}, {"eqUsd", "50"}},
      Json("BTC"),
  });
  fake.enqueue(Venue::us, kBalancePath, FakeReply::json(reply_of(details)));
  // BTC: markPx = eqUsd / size = 30 / 2 = 15, upl = (15 − 10) × 2 = 10, uplPct = 10 / (10 × 2) =
  // 50. SOL has no cashBal, so availBal 4 is its size, and its avgPx "0" gives way to the override
  // 2.5: markPx 12 / 4 = 3, upl (3 − 2.5) × 4 = 2, 20 percent. ADA's empty avgPx reads as 0. ETH
  // has no eqUsd, so markPx is its override 3000 and upl 0. The cash rows, DUST at 0.99,
  // EMPTYCASH, TINY, the row without ccy and the bare string are left out; ONE at exactly 1 stays.
  EXPECT_EQ(get_positions(ctx).value(),
            R"({"code":"0","data":[)"
            R"({"avgPx":"10","ccy":"BTC","eqUsd":"30","instId":"BTC-USDT","markPx":"15","side":"long","sz":"2","upl":"10","uplPct":"50"},)"
            R"({"avgPx":"2.5","ccy":"SOL","eqUsd":"12","instId":"SOL-USDT","markPx":"3","side":"long","sz":"4","upl":"2","uplPct":"20"},)"
            R"({"avgPx":"0","ccy":"ADA","eqUsd":"5","instId":"ADA-USDT","markPx":"0.5","side":"long","sz":"10","upl":"0","uplPct":"0"},)"
            R"({"avgPx":"0","ccy":"ONE","eqUsd":"1","instId":"ONE-USDT","markPx":"1","side":"long","sz":"1","upl":"0","uplPct":"0"},)"
            R"({"avgPx":"3000","ccy":"ETH","eqUsd":"0","instId":"ETH-USDT","markPx":"3000","side":"long","sz":"0.5","upl":"0","uplPct":"0"}]})");
}

TEST_F(Portfolio, PositionsKeepTheirShapeOnAnExchangeErrorAndTellTheBotLog) {
  const FakeReply rejected = FakeReply::okx_error("50111", "Invalid OK-ACCESS-KEY", 401);
  fake.enqueue(Venue::us, kBalancePath, rejected);
  EXPECT_EQ(get_positions(ctx).value(), R"({"code":"0","data":[]})");
  fake.enqueue(Venue::us, kBalancePath, rejected);
  EXPECT_EQ(get_positions(ctx).value(), R"({"code":"0","data":[]})");
  // Two failed calls give one log line: the repeat of the same message is held back.
  EXPECT_EQ(logged(), std::vector<std::string>{"⚠️ Balance API error: Invalid OK-ACCESS-KEY"});

  // An error reply that still carries rows lists them.
  ctx.clock.advance(std::chrono::seconds(61));
  Json with_rows = reply_of(Json::array({Json{{"ccy", "BTC"}, {"cashBal", "1"}, {"eqUsd", "0"}}}));
  with_rows["code"] = "1";
  with_rows["msg"] = "";
  fake.enqueue(Venue::us, kBalancePath, FakeReply::json(with_rows));
  EXPECT_EQ(get_positions(ctx).value(),
            R"({"code":"0","data":[{"avgPx":"0","ccy":"BTC","eqUsd":"0","instId":"BTC-USDT","markPx":"0","side":"long",)"
            R"("sz":"1","upl":"0","uplPct":"0"}]})");
  // With an empty msg the log line names the code instead.
  EXPECT_EQ(logged().back(), "⚠️ Balance API error: code 1");

  // An array, a reply without data and a data row with no fields all give the same empty list,
  // with code "0".
  for (Json shape : {Json::array(), Json{{"code", "0"}}, Json{{"code", "0"}, {"data", Json::array({Json::object()})}}}) {
    fake.enqueue(Venue::us, kBalancePath, FakeReply::json(shape));
    EXPECT_EQ(get_positions(ctx).value(), R"({"code":"0","data":[]})") << shape.dump();
  }
}

TEST_F(Portfolio, CallFailuresOfBothViews) {
  fake.enqueue(Venue::us, kBalancePath, FakeReply::html());
  fake.enqueue(Venue::us, kBalancePath, FakeReply::html());
  const std::string portfolio_error = get_portfolio(ctx).error();
  const std::string positions_error = get_positions(ctx).error();
  // An HTML body fails with the JSON decoder's text, not a Balance-prefixed one, and both views
  // word it the same.
  EXPECT_FALSE(portfolio_error.starts_with("Balance")) << portfolio_error;
  EXPECT_EQ(positions_error, portfolio_error);

  ctx.endpoints.us = unreachable();
  // A transport failure, unlike a decoding one, carries the Balance request prefix in both views,
  // and neither view logs it.
  EXPECT_TRUE(get_portfolio(ctx).error().starts_with("Balance request failed: "));
  EXPECT_TRUE(get_positions(ctx).error().starts_with("Balance request failed: "));
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace korvex::testing
