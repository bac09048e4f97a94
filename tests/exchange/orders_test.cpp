/*
 * Tests the account order commands against a fake exchange through the ExchangeTest fixture:
 * listing open orders, cancelling an order and placing a TP/SL algo order. The key record is
 * checked first, before the mode and before any request. Once store_keys() has stored a valid
 * record, each test queues replies and checks both the returned text and the request the fake
 * recorded. Open orders pass the reply on as success; a cancel needs a text code "0" or a
 * first-element text sCode "0". Failure texts quote the reply as JSON text with its members
 * sorted.
 */
#include "exchange/orders.hpp"

#include <gtest/gtest.h>

#include "exchange_fixture.hpp"
#include "state/process_state.hpp"

namespace korvex::testing {
namespace {

using Orders = ExchangeTest;

// Paper mode does not skip the key check for algo orders.
TEST_F(Orders, CommandsNeedAReadableKeyRecordFirst) {
  EXPECT_EQ(get_open_orders(ctx).error(), "No API keys found");
  EXPECT_EQ(cancel_order(ctx, "BTC-USDT", "1").error(), "No API keys found");
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  EXPECT_EQ(place_algo_order(ctx, "BTC-USDT", "1", "70000", "60000").error(), "No API keys found");

  auto store = ctx.open_settings().value();
  // A key record that is a JSON number is "Invalid API keys format"; one missing a field fails
  // with parse_api_keys' own error text.
  store->set("api_keys", Json(5));
  EXPECT_EQ(get_open_orders(ctx).error(), "Invalid API keys format");
  const std::string partial = R"({"api_key":"k","passphrase":"p"})";
  store->set("api_keys", Json(partial));
  EXPECT_EQ(cancel_order(ctx, "BTC-USDT", "1").error(), parse_api_keys(partial).error());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Orders, OpenOrdersPassTheReplyOn) {
  store_keys();
  fake.enqueue(Venue::us, "/api/v5/trade/orders-pending",
               FakeReply::okx(Json::array({Json{{"ordId", "7"}, {"instId", "BTC-USDT"}, {"px", "60000"}}})));
  EXPECT_EQ(get_open_orders(ctx).value(), R"({"code":"0","data":[{"instId":"BTC-USDT","ordId":"7","px":"60000"}],"msg":""})");
  // An error envelope with 401 is still returned as success, as body text.
  fake.enqueue(Venue::us, "/api/v5/trade/orders-pending", FakeReply::okx_error("50105", "Passphrase incorrect", 401));
  EXPECT_EQ(get_open_orders(ctx).value(), R"({"code":"50105","data":[],"msg":"Passphrase incorrect"})");
  EXPECT_EQ(fake.requests().back().target, "/api/v5/trade/orders-pending");

  ctx.endpoints.us = unreachable();
  // Transport failures get the prefix "Open orders request failed: ".
  EXPECT_TRUE(get_open_orders(ctx).error().starts_with("Open orders request failed: "));
}

// A cancel succeeds on a text code "0" whatever data holds, or on a text sCode "0" in the first
// element. A number in place of either text, or a reply that is not an object, fails and quotes
// the reply.
TEST_F(Orders, CancelSuccessAndFailureRules) {
  store_keys();
  struct Case {
    const char* what;
    Json reply;
    bool ok;
  } cases[] = {
      {"code 0 whatever data holds", Json{{"code", "0"}, {"data", "junk"}}, true},
      {"error code but sCode 0", Json{{"code", "1"}, {"data", Json::array({Json{{"sCode", "0"}}})}}, true},
      {"error code and sCode refused",
       Json{{"msg", ""}, {"code", "1"}, {"data", Json::array({Json{{"sMsg", "Order does not exist"}, {"sCode", "51400"}}})}},
       false},
      {"code as a JSON number", Json{{"code", 0}}, false},
      {"sCode as a JSON number", Json{{"code", "1"}, {"data", Json::array({Json{{"sCode", 0}}})}}, false},
      {"not an object", Json::array({Json{{"code", "0"}}}), false},
  };
  for (auto& c : cases) {
    fake.enqueue(Venue::us, "/api/v5/trade/cancel-order", FakeReply::json(c.reply));
    auto result = cancel_order(ctx, "BTC-USDT", "312269865356374016");
    ASSERT_EQ(result.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(result.value(), "Canceled order 312269865356374016") << c.what;
    } else {
      EXPECT_EQ(result.error(), "Cancel order failed: " + to_json_text(c.reply)) << c.what;
    }
  }
  // The cancel body holds instId then ordId.
  EXPECT_EQ(fake.requests().back().body, R"({"instId":"BTC-USDT","ordId":"312269865356374016"})");
}

TEST_F(Orders, CancelFailureTextSortsTheReplysMembers) {
  store_keys();
  FakeReply raw;
  // The raw body lists its members unsorted, so the failure text shows that they are re-sorted at
  // every level.
  raw.body = R"({"msg":"","data":[{"sMsg":"Cancellation failed","sCode":"51400","ordId":"9"}],"code":"1"})";
  fake.enqueue(Venue::us, "/api/v5/trade/cancel-order", raw);
  EXPECT_EQ(cancel_order(ctx, "BTC-USDT", "9").error(),
            R"(Cancel order failed: {"code":"1","data":[{"ordId":"9","sCode":"51400","sMsg":"Cancellation failed"}],"msg":""})");
}

TEST_F(Orders, CancelRefusesUnsafeValuesAndWordsTransportFailures) {
  store_keys();
  EXPECT_EQ(cancel_order(ctx, "BTC-USDT", "1\n2").error(), "Request not sent: a value holds a control character");
  EXPECT_TRUE(fake.requests().empty());
  // A quote cannot break out of its member; the fake would refuse a body that is no object.
  EXPECT_TRUE(cancel_order(ctx, R"(BTC","x":"y)", "1").ok());
  EXPECT_EQ(fake.requests().back().body, R"({"instId":"BTC\",\"x\":\"y","ordId":"1"})");

  // Transport failures get the prefix "Cancel request failed: ".
  fake.enqueue(Venue::us, "/api/v5/trade/cancel-order", FakeReply::connection_reset());
  EXPECT_TRUE(cancel_order(ctx, "BTC-USDT", "1").error().starts_with("Cancel request failed: "));
}

// Paper mode answers without a request and disabled mode refuses. Live mode posts one oco sell
// carrying the two trigger prices as given and "-1" for both order prices.
TEST_F(Orders, AlgoOrderFollowsTheTradingMode) {
  store_keys();
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  EXPECT_EQ(place_algo_order(ctx, "BTC-USDT", "0.01", "70000", "60000").value(),
            "[PAPER] TP/SL set for BTC-USDT (TP: 70000, SL: 60000)");
  ASSERT_TRUE(switch_mode(ctx, "disabled").ok());
  EXPECT_EQ(place_algo_order(ctx, "BTC-USDT", "0.01", "70000", "60000").error(), "Trading disabled");
  EXPECT_TRUE(fake.requests().empty());

  ASSERT_TRUE(switch_mode(ctx, "live").ok());
  EXPECT_EQ(place_algo_order(ctx, "BTC-USDT", "0.01", "70000", "60000").value(), "TP/SL order placed for BTC-USDT");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v5/trade/order-algo");
  EXPECT_EQ(seen[0].body,
            R"({"instId":"BTC-USDT","tdMode":"cash","side":"sell","ordType":"oco","sz":"0.01","tpTriggerPx":"70000","tpOrdPx":"-1","slTriggerPx":"60000","slOrdPx":"-1"})");
}

// The reason is the first element's sMsg when it is a text, even an empty one; otherwise it is the
// whole reply as sorted JSON text, as for missing data, a numeric sMsg or a numeric code.
TEST_F(Orders, AlgoOrderRefusals) {
  store_keys();
  struct Case {
    const char* what;
    Json reply;
    std::string reason;
  } cases[] = {
      {"sMsg of the first element",
       Json{{"code", "1"}, {"data", Json::array({Json{{"sCode", "51008"}, {"sMsg", "Insufficient balance"}}})}},
       "Insufficient balance"},
      {"an empty sMsg is still the reason", Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", ""}}})}}, ""},
      {"no data: the whole reply", Json{{"msg", "Parameter sz error"}, {"code", "51000"}},
       R"({"code":"51000","msg":"Parameter sz error"})"},
      {"sMsg not a text: the whole reply", Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", 5}}})}},
       R"({"code":"1","data":[{"sMsg":5}]})"},
      {"code as a JSON number", Json{{"code", 0}}, R"({"code":0})"},
  };
  for (auto& c : cases) {
    fake.enqueue(Venue::us, "/api/v5/trade/order-algo", FakeReply::json(c.reply));
    EXPECT_EQ(place_algo_order(ctx, "BTC-USDT", "1", "2", "3").error(), "Algo order failed (BTC-USDT): " + c.reason)
        << c.what;
  }
  // A timeout after shrink_time_limits() fails with its own prefix, "Algo Order request failed: ".
  shrink_time_limits();
  fake.enqueue(Venue::us, "/api/v5/trade/order-algo", FakeReply::delayed(std::chrono::seconds(2)));
  EXPECT_EQ(place_algo_order(ctx, "BTC-USDT", "1", "2", "3").error(),
            "Algo Order request failed: Timed out after 750 ms waiting for the reply");
}

}  // namespace
}  // namespace korvex::testing
