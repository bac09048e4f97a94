/*
 * Tests the diagnostic commands against the fake exchange. `debug_store` reports whether keys are
 * stored while masking every value, and `debug_balance` shows the raw trading-account reply, or a
 * fixed no_keys reply without any request. `diagnose_network` probes the public venue, the US
 * venue and the probe URL in that order, one line each. `status_with_reason` renders a status code
 * with its phrase.
 */
#include "commands/diagnostics.hpp"

#include <gtest/gtest.h>

#include "exchange_fixture.hpp"
#include "platform/http_status.hpp"

namespace korvex::testing {
namespace {

using Diagnostics = ExchangeTest;

// A readable record shows its field names with each value as eight stars. Any other stored value
// is masked whole yet still counts as stored keys.
TEST_F(Diagnostics, DebugStoreShowsWhetherKeysAreStoredButNoneOfThem) {
  EXPECT_EQ(debug_store(ctx).value(), "has_api_keys: false, raw_value: none");

  store_keys();
  std::string shown = debug_store(ctx).value();
  EXPECT_EQ(shown,
            R"(has_api_keys: true, raw_value: {"api_key":"********","api_secret":"********","passphrase":"********"})");
  for (const auto& secret : {fake.keys().api_key, fake.keys().api_secret, fake.keys().passphrase}) {
    EXPECT_EQ(shown.find(secret), std::string::npos);
  }

  auto store = ctx.open_settings().value();
  for (const Json& bad : {Json(5), Json("not a key record"), Json(R"(["only","two"])")}) {
    store->set("api_keys", bad);
    EXPECT_EQ(debug_store(ctx).value(), "has_api_keys: true, raw_value: ********") << bad.dump();
  }
}

// With no settings folder, `debug_store` reports the store's own open error, and `debug_balance`
// still answers empty accounts.
TEST(DiagnosticsWithoutStore, AnswerTheirFixedTexts) {
  AppContext ctx;  // no settings folder
  EXPECT_EQ(debug_store(ctx).value(), "Store error: " + ctx.open_settings().error());
  EXPECT_EQ(debug_balance(ctx).value(), R"({"funding_account":{},"trading_account":{}})");
}

// Any HTTP answer is OK, even 503 or 404. The first probe asks the public venue for a single spot
// ticker.
TEST_F(Diagnostics, DiagnoseNetworkProbesInOrder) {
  ctx.endpoints.probe = fake.url(Venue::global) + "/";
  fake.enqueue(Venue::us, "/api/v5/market/tickers", FakeReply::okx_error("50001", "Service unavailable", 503));
  EXPECT_EQ(diagnose_network(ctx).value(), "OK OKX Public: 200 OK\nOK OKX US: 503 Service Unavailable\nOK Google: 404 Not Found");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].venue, Venue::global);
  EXPECT_EQ(seen[0].target, "/api/v5/market/tickers?instType=SPOT&limit=1");
  EXPECT_EQ(seen[1].venue, Venue::us);
  EXPECT_EQ(seen[2].target, "/");
}

// Each unreachable origin gives a FAIL line with some reason after its label. Exactly three lines
// are expected, with no trailing newline.
TEST_F(Diagnostics, DiagnoseNetworkWithNothingReachable) {
  ctx.endpoints.global = unreachable();
  ctx.endpoints.us = unreachable();
  ctx.endpoints.probe = unreachable() + "/";
  std::string lines = diagnose_network(ctx).value();
  std::vector<std::string> split;
  for (size_t start = 0;;) {
    size_t end = lines.find('\n', start);
    split.push_back(lines.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(split.size(), 3u) << lines;
  const char* labels[] = {"FAIL OKX Public: ", "FAIL OKX US: ", "FAIL Google: "};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(split[i].starts_with(labels[i])) << split[i];
    EXPECT_GT(split[i].size(), std::string(labels[i]).size()) << split[i];
  }
}

// Any code without a standard phrase gets "<unknown status code>", even one inside a known range
// such as 299.
TEST(StatusWithReason, StandardPhrasesAndTheRest) {
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

// A stored non-text reads as no keys, and an unreadable key text returns its parse error; neither
// sends a request. With keys, only trading_account appears, and a refused key still comes back as
// a value rather than an error.
TEST_F(Diagnostics, DebugBalanceShowsTheReplyWhateverItSays) {
  EXPECT_EQ(debug_balance(ctx).value(), R"({"funding_account":{},"trading_account":{"code":"no_keys"}})");
  ctx.open_settings().value()->set("api_keys", Json(true));
  EXPECT_EQ(debug_balance(ctx).value(), R"({"funding_account":{},"trading_account":{"code":"no_keys"}})");
  const std::string unreadable = R"({"api_key":1})";
  ctx.open_settings().value()->set("api_keys", Json(unreadable));
  EXPECT_EQ(debug_balance(ctx).error(), parse_api_keys(unreadable).error());
  EXPECT_TRUE(fake.requests().empty());

  store_keys();
  fake.enqueue(Venue::us, "/api/v5/account/balance",
               FakeReply::okx(Json::array({Json{{"totalEq", "5"}, {"details", Json::array()}}})));
  EXPECT_EQ(debug_balance(ctx).value(), R"({"trading_account":{"code":"0","data":[{"details":[],"totalEq":"5"}],"msg":""}})");

  ASSERT_TRUE(save_api_keys(ctx, ApiKeys{"someone-else", "x", "y"}).ok());
  EXPECT_EQ(debug_balance(ctx).value(), R"({"trading_account":{"code":"50111","data":[],"msg":"Invalid OK-ACCESS-KEY"}})");

  ctx.endpoints.us = unreachable();
  EXPECT_TRUE(debug_balance(ctx).error().starts_with("Balance request failed: "));
}

}  // namespace
}  // namespace korvex::testing
