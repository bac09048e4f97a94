/*
 * Tests order placement through the TradingTest fixture against a fake exchange. The tests cover
 * the JSON body sent for each order type, the checks that stop an order before any request, and
 * what an accepted buy or sale does to the books: entry prices, the bought list, recent trades and
 * the log. They also cover how refusal texts feed the do-not-trade list, how orders of unknown
 * outcome are counted, and how paper and disabled modes behave. An accepted live buy whose reply
 * holds a text order id starts a fill watcher in ctx.watchers, which polls the order status and
 * replaces the ticker-based entry price with the fill price.
 */
#include "exchange/order_placer.hpp"

#include <gtest/gtest.h>

#include "exchange/fill_watcher.hpp"
#include "state/trade_restrictions.hpp"
#include "trading_fixture.hpp"

namespace korvex::testing {
namespace {

using OrderPlacer = TradingTest;
using OrderPlacerConcurrency = TradingTest;

// Read for the last price after a live buy and for every paper fill.
constexpr const char* kTickerPath = "/api/v5/market/ticker";

/// An accepted order whose reply carries no order id, so that no watcher starts.
FakeReply accepted_without_id() { return FakeReply::okx(Json::array()); }

// Builds a status reply for the fixed order id. The first test queues an empty avgPx before a
// value to show that the watcher keeps polling until avgPx is non-empty.
FakeReply status_reply(const std::string& avg_px) {
  return FakeReply::okx(Json::array({Json{{"ordId", "312269865356374016"}, {"avgPx", avg_px}, {"state", "live"}}}));
}

// Three replies are queued on the order path: the acceptance with an id, then two status polls.
// The ticker price 64000.5 is saved first, and the second poll's avgPx 64123.4 then overwrites it,
// which accounts for the two log lines.
TEST_F(OrderPlacerConcurrency, AcceptedLiveBuyKeepsItsBooksAndTheWatcherSavesTheFillPrice) {
  fake.enqueue(Venue::us, kOrderPath,
               FakeReply::okx(Json::array({Json{{"ordId", "312269865356374016"}, {"sCode", "0"}, {"sMsg", ""}}})));
  fake.enqueue(Venue::us, kOrderPath, status_reply(""));
  fake.enqueue(Venue::us, kOrderPath, status_reply("64123.4"));
  fake.enqueue(Venue::global, kTickerPath, ticker("BTC-USDT", "64000.5"));

  // A market buy goes out with tgtCcy quote_ccy, so sz=10 is a quote amount.
  EXPECT_EQ(place_order(ctx, "buy", "BTC-USDT", "10").value(), "Order buy BTC-USDT sz=10");

  EXPECT_EQ(order_bodies(), std::vector<std::string>{
                                R"({"side":"buy","instId":"BTC-USDT","tdMode":"cash","ordType":"market","sz":"10","tgtCcy":"quote_ccy"})"});
  EXPECT_EQ(get_recent_trades(ctx).value(), R"([{"side":"buy","symbol":"BTC-USDT","sz":"10","time":"08:09:10"}])");
  // The bought list holds the base coin, the part of the id before the dash.
  EXPECT_EQ(bought(), std::vector<std::string>{"BTC"});

  // The watcher runs in the background; waiting until it is idle is what makes the checks below
  // stable.
  ctx.watchers.wait_idle();
  EXPECT_EQ(entry_prices(), (EntryPrices{{"BTC", 64123.4}}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"[System] Auto-saved entry price override for BTC: $64000.5000",
                                                "[System] Auto-saved entry price override for BTC: $64123.4000"}));
  // polls[0] is the POST of the order; polls[1] is the first status poll, a GET with instId and
  // ordId in the query.
  auto polls = fake.requests_to(kOrderPath);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[1].method, "GET");
  EXPECT_EQ(polls[1].target, "/api/v5/trade/order?instId=BTC-USDT&ordId=312269865356374016");
}

// Market orders carry tgtCcy, which is quote_ccy only when the side is exactly "buy" and base_ccy
// otherwise. Limit orders carry px instead, even when it is empty, and any other ordType is sent
// in the market form with its px dropped. Every value is JSON-escaped, so a quote inside inst_id
// stays within instId.
TEST_F(OrderPlacer, LiveBodiesFollowTheOrderType) {
  struct Case {
    const char* what;
    std::string side, inst_id, sz, ord_type, px;
    const char* body;
  } cases[] = {
      {"market sell", "sell", "BTC-USDT", "0.5", "market", "",
       R"({"side":"sell","instId":"BTC-USDT","tdMode":"cash","ordType":"market","sz":"0.5","tgtCcy":"base_ccy"})"},
      {"limit buy", "buy", "ETH-USDT", "0.1", "limit", "3000.5",
       R"({"side":"buy","instId":"ETH-USDT","tdMode":"cash","ordType":"limit","sz":"0.1","px":"3000.5"})"},
      {"limit without a price", "sell", "ETH-USDT", "0.1", "limit", "",
       R"({"side":"sell","instId":"ETH-USDT","tdMode":"cash","ordType":"limit","sz":"0.1","px":""})"},
      {"other type in the market form", "buy", "SOL-USDT", "20", "ioc", "150",
       R"({"side":"buy","instId":"SOL-USDT","tdMode":"cash","ordType":"ioc","sz":"20","tgtCcy":"quote_ccy"})"},
      {"capitalised side is no buy", "Buy", "SOL-USDT", "2", "market", "",
       R"({"side":"Buy","instId":"SOL-USDT","tdMode":"cash","ordType":"market","sz":"2","tgtCcy":"base_ccy"})"},
      {"a quote cannot add members", "sell", R"(BTC-USDT","tdMode":"cross)", "1", "market", "",
       R"({"side":"sell","instId":"BTC-USDT\",\"tdMode\":\"cross","tdMode":"cash","ordType":"market","sz":"1","tgtCcy":"base_ccy"})"},
  };
  for (const Case& c : cases) {
    fake.clear_requests();
    // An acceptance without an id keeps watchers out of each case, leaving only the body to
    // compare.
    fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
    EXPECT_TRUE(place_advanced_order(ctx, c.side, c.inst_id, c.sz, c.ord_type, c.px).ok()) << c.what;
    EXPECT_EQ(order_bodies(), std::vector<std::string>{c.body}) << c.what;
  }

  fake.clear_requests();
  fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
  // convert_position sends a market sell of a base amount and reports it like place_order.
  EXPECT_EQ(convert_position(ctx, "SOL-USDT", "1.5").value(), "Order sell SOL-USDT sz=1.5");
  EXPECT_EQ(order_bodies(), std::vector<std::string>{
                                R"({"side":"sell","instId":"SOL-USDT","tdMode":"cash","ordType":"market","sz":"1.5","tgtCcy":"base_ccy"})"});
}

// The size must read as a finite number above zero: "0", negatives, empty text, words, NaN, inf
// and the overflowing 1e999 are refused with the size quoted. A control character in the id is
// refused by the request layer instead. In both live and paper mode nothing is sent, traded or
// logged.
TEST_F(OrderPlacer, UnsendableOrdersFailBeforeAnyRequest) {
  struct Case {
    std::string inst_id, sz;
    const char* error;
  } cases[] = {
      {"BTC-USDT", "0", R"(Order not sent (BTC-USDT): the size "0" is not a positive number)"},
      {"BTC-USDT", "-1", R"(Order not sent (BTC-USDT): the size "-1" is not a positive number)"},
      {"BTC-USDT", "", R"(Order not sent (BTC-USDT): the size "" is not a positive number)"},
      {"BTC-USDT", "ten", R"(Order not sent (BTC-USDT): the size "ten" is not a positive number)"},
      {"BTC-USDT", "NaN", R"(Order not sent (BTC-USDT): the size "NaN" is not a positive number)"},
      {"BTC-USDT", "inf", R"(Order not sent (BTC-USDT): the size "inf" is not a positive number)"},
      {"BTC-USDT", "1e999", R"(Order not sent (BTC-USDT): the size "1e999" is not a positive number)"},
      {"BTC-USDT\n", "1", "Request not sent: a value holds a control character"},
  };
  for (const char* mode : {"live", "paper"}) {
    ASSERT_TRUE(switch_mode(ctx, mode).ok());
    for (const Case& c : cases) {
      EXPECT_EQ(place_order(ctx, "buy", c.inst_id, c.sz).error(), c.error) << mode << " " << c.sz;
    }
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(get_recent_trades(ctx).value(), "[]");
  EXPECT_TRUE(logged().empty());
}

TEST_F(OrderPlacer, AcceptedOrdersWithoutCoinBooks) {
  // Every ticker read answers 50, whatever the instrument.
  fake.set_default(Venue::global, kTickerPath, ticker("X", "50"));
  // BTC starts with an entry price of 100 and a place on the bought list, as the final checks
  // show.
  hold("BTC", 100);

  // The funding conversion is no coin of ours: no entry price, no mark, no watcher.
  fake.enqueue(Venue::us, kOrderPath, FakeReply::okx(Json::array({Json{{"ordId", "9"}}})));
  // Its reply holds a text order id, yet no watcher starts and no ticker is read.
  EXPECT_EQ(place_order(ctx, "buy", "USDT-USD", "15").value(), "Order buy USDT-USD sz=15");
  // Neither is a buy whose side is written otherwise.
  fake.enqueue(Venue::us, kOrderPath, FakeReply::okx(Json::array({Json{{"ordId", "10"}}})));
  EXPECT_EQ(place_order(ctx, "Buy", "SOL-USDT", "2").value(), "Order Buy SOL-USDT sz=2");
  // A reply without a usable order id still sets the entry price, but starts no watcher.
  for (Json data : {Json::array(), Json::array({Json{{"ordId", 11}}}), Json("no list")}) {
    fake.enqueue(Venue::us, kOrderPath, FakeReply::json(Json{{"code", "0"}, {"data", data}}));
    EXPECT_TRUE(place_order(ctx, "buy", "ETH-USDT", "5").ok()) << data.dump();
  }

  EXPECT_EQ(ctx.watchers.running(), 0u);
  EXPECT_EQ(entry_prices(), (EntryPrices{{"BTC", 100.0}, {"ETH", 50.0}}));
  EXPECT_EQ(bought(), (std::vector<std::string>{"BTC", "ETH"}));
  // The three ticker reads come from the three ETH buys; the order path saw five posts in all.
  EXPECT_EQ(fake.requests_to(kTickerPath).size(), 3u);
  EXPECT_EQ(fake.requests_to(kOrderPath).size(), 5u);
  // Live trades in the recent list carry no paper member.
  EXPECT_EQ(get_recent_trades(ctx).value().find("paper"), std::string::npos);
}

// A last price of 0 counts as none: the order stands and is listed among recent trades, but no
// entry price, bought entry or log line is written.
TEST_F(OrderPlacer, AcceptedBuyWithoutALastPriceKeepsNoBooks) {
  fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
  fake.enqueue(Venue::global, kTickerPath, ticker("BTC-USDT", "0"));
  EXPECT_EQ(place_order(ctx, "buy", "BTC-USDT", "10").value(), "Order buy BTC-USDT sz=10");
  EXPECT_TRUE(entry_prices().empty());
  EXPECT_TRUE(bought().empty());
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(get_recent_trades(ctx).value(), R"([{"side":"buy","symbol":"BTC-USDT","sz":"10","time":"08:09:10"}])");
}

TEST_F(OrderPlacer, AcceptedSaleEndsTheBooksUnlessItIsPartial) {
  hold("BTC", 100);
  fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
  // SaleExtent::part leaves BTC's entry price and bought entry as they were.
  EXPECT_TRUE(submit_order(ctx, fake.keys(), "sell", "BTC-USDT", "0.1", "market", "", SaleExtent::part).ok());
  EXPECT_EQ(entry_prices(), (EntryPrices{{"BTC", 100.0}}));
  EXPECT_EQ(bought(), std::vector<std::string>{"BTC"});

  // A limit sell ends them on acceptance, before anything has filled.
  fake.enqueue(Venue::us, kOrderPath, FakeReply::okx(Json::array({Json{{"ordId", "12"}}})));
  // A full sale clears BTC's books on acceptance without reading the ticker, and a sell starts no
  // watcher even when its reply has an order id.
  EXPECT_TRUE(place_advanced_order(ctx, "sell", "BTC-USDT", "0.9", "limit", "70000").ok());
  EXPECT_TRUE(entry_prices().empty());
  EXPECT_TRUE(bought().empty());
  EXPECT_EQ(ctx.watchers.running(), 0u);
  EXPECT_TRUE(fake.requests_to(kTickerPath).empty());
  EXPECT_EQ(logged().back(), "[System] Removed entry price override for sold asset: BTC");
}

TEST_F(OrderPlacer, TheBooksOfAnAcceptedOrderAreInTheFileWhenTheCallReturns) {
  // What a process that dies right after the order would find on its next start.
  auto on_disk = [&] {
    // Reads the settings file from disk, so only what place_order wrote before returning is seen.
    // cost_overrides holds the entry prices and bot_purchased the bought list.
    Json file = Json::parse(read_file(ctx.open_settings().value()->file()));
    return std::make_pair(file.value("cost_overrides", Json::object()), file.value("bot_purchased", std::string()));
  };
  for (const char* mode : {"live", "paper"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(switch_mode(ctx, mode).ok());
    fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
    fake.enqueue(Venue::global, kTickerPath, ticker("BTC-USDT", "64000"));
    ASSERT_TRUE(place_order(ctx, "buy", "BTC-USDT", "10").ok());
    // bot_purchased is stored as a text holding a JSON array, not as an array.
    EXPECT_EQ(on_disk(), std::make_pair(Json{{"BTC", 64000.0}}, std::string(R"(["BTC"])")));

    fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
    ASSERT_TRUE(place_order(ctx, "sell", "BTC-USDT", "0.1").ok());
    // A sell through place_order counts as a full sale and empties both.
    EXPECT_EQ(on_disk(), std::make_pair(Json::object(), std::string("[]")));
  }
}

// The failure reason is the first data element's sMsg when it is a text, even an empty one;
// otherwise it is the whole reply as JSON text with sorted members. Listing is judged on that
// reason, not on the raw reply, so "compliance" in msg lists nothing when sMsg is empty. A listed
// coin is the upper-cased base of the id, while USDT-USD is listed whole. A code of "00" or a JSON
// number 0 is not success.
TEST_F(OrderPlacer, RefusalsAndTheDoNotTradeList) {
  struct Case {
    const char* what;
    std::string inst_id;
    Json reply;
    const char* error;
    std::vector<std::string> listed;
  } cases[] = {
      {"sMsg is the reason; Not Permitted in any case", "eth-usdt",
       Json{{"code", "1"}, {"msg", ""}, {"data", Json::array({Json{{"sCode", "51155"}, {"sMsg", "Pair Not Permitted here"}}})}},
       "Order failed (eth-usdt): Pair Not Permitted here", {"ETH"}},
      {"a word elsewhere in the reply", "SOL-USDT",
       Json{{"code", "51001"}, {"msg", "Instrument restricted in your jurisdiction"}, {"data", Json::array()}},
       R"(Order failed (SOL-USDT): {"code":"51001","data":[],"msg":"Instrument restricted in your jurisdiction"})",
       {"SOL"}},
      {"an empty sMsg is the reason", "ADA-USDT",
       Json{{"code", "1"}, {"msg", "compliance"}, {"data", Json::array({Json{{"sMsg", ""}}})}},
       "Order failed (ADA-USDT): ", {}},
      {"code as a JSON number", "ADA-USDT", Json{{"code", 0}}, R"(Order failed (ADA-USDT): {"code":0})", {}},
      {"code of another text", "ADA-USDT", Json{{"code", "00"}, {"data", Json::array({Json{{"sMsg", "Insufficient balance"}}})}},
       "Order failed (ADA-USDT): Insufficient balance", {}},
      {"no object", "ADA-USDT", Json::array({"compliance"}), R"(Order failed (ADA-USDT): ["compliance"])", {"ADA"}},
      {"the funding conversion is listed as it is", "USDT-USD",
       Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", "Service not available"}}})}},
       "Order failed (USDT-USD): Service not available", {"USDT-USD"}},
  };
  for (const Case& c : cases) {
    // The list in memory and in the file: a listed coin is taken back in from the file.
    ASSERT_TRUE(clear_restricted_coins(ctx).ok());
    fake.enqueue(Venue::us, kOrderPath, FakeReply::json(c.reply, 400));
    EXPECT_EQ(place_order(ctx, "buy", c.inst_id, "5").error(), c.error) << c.what;
    std::vector<std::string> listed = get_restricted_coins(ctx).value();
    EXPECT_EQ(listed, c.listed) << c.what;
  }
  EXPECT_EQ(get_recent_trades(ctx).value(), "[]");
  EXPECT_TRUE(entry_prices().empty());
  EXPECT_TRUE(fake.requests_to(kTickerPath).empty());
}

// A restriction refusal adds the base coin once, logs one line and stores the list as JSON text.
TEST_F(OrderPlacer, ACoinIsListedOnce) {
  const FakeReply refusal =
      FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", "Compliance restriction"}}})}});
  fake.enqueue(Venue::us, kOrderPath, refusal);
  EXPECT_FALSE(place_order(ctx, "buy", "XYZ-USDT", "5").ok());
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "[⛔ DO-NOT-TRADE] XYZ added to restricted list due to compliance/restriction error."});
  SettingsStore& store = *ctx.open_settings().value();
  EXPECT_EQ(store.get("restricted_coins"), Json(R"(["XYZ"])"));

  // A second refusal neither logs nor writes the list again (the stored layout stays).
  store.set("restricted_coins", Json(R"([ "XYZ" ])"));
  fake.enqueue(Venue::us, kOrderPath, refusal);
  EXPECT_EQ(place_order(ctx, "sell", "xyz-usdt", "5").error(), "Order failed (xyz-usdt): Compliance restriction");
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_EQ(store.get("restricted_coins"), Json(R"([ "XYZ" ])"));
}

// Transport failures and non-JSON replies never reach the restriction check, even when their text
// holds a restriction word.
TEST_F(OrderPlacer, CallFailuresAddNothing) {
  // The client's description names the host, and so holds a restriction word.
  ctx.endpoints.us = "http://restricted.localhost:" + std::to_string(unused_loopback_port());
  std::string error = place_order(ctx, "buy", "BTC-USDT", "5").error();
  EXPECT_TRUE(error.starts_with("Order request failed: ")) << error;
  EXPECT_NE(error.find("restricted"), std::string::npos) << error;

  // Points the endpoints back at the fake.
  fake.point(ctx);
  fake.enqueue(Venue::us, kOrderPath, FakeReply::html(403));
  error = place_order(ctx, "buy", "BTC-USDT", "5").error();
  // A 403 HTML page fails with the JSON parser's own text, not with an "Order" prefix.
  EXPECT_FALSE(error.starts_with("Order")) << error;

  EXPECT_TRUE(get_restricted_coins(ctx).value().empty());
  EXPECT_EQ(get_recent_trades(ctx).value(), "[]");
  EXPECT_TRUE(logged().empty());
}

// The order went out and no verdict came back: it may stand at the exchange, so it is
// counted like a placed order and its failure says so.
TEST_F(OrderPlacer, AnOrderOfUnknownOutcomeSaysSoAndIsCounted) {
  // A 502 page, a server-fault envelope with 503, a reset connection and a timeout all leave the
  // order's fate open. These end with this text and add one to BTC's sale count. A refusal, a 403
  // page and a failed connect mean nothing was placed.
  const std::string maybe = " — the order may have gone through; check the exchange";
  struct Case {
    const char* what;
    FakeReply answer;
    std::string error;  // the start of the failure text
    bool unknown;
  } cases[] = {
      {"a gateway's 502 page", FakeReply::html(502), "expected value at line 1 column 1", true},
      {"a server fault in the exchange's envelope", FakeReply::okx_error("50001", "Service temporarily unavailable", 503),
       R"(Order failed (BTC-USDT): {"code":"50001","data":[],"msg":"Service temporarily unavailable"})", true},
      {"the connection lost", FakeReply::connection_reset(),
       "Order request failed: Connection lost before the reply: Connection reset by peer", true},
      {"the time limit", FakeReply::delayed(std::chrono::seconds(3)),
       "Order request failed: Timed out after 750 ms waiting for the reply", true},
      {"a refusal", FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", "Insufficient balance"}}})}}),
       "Order failed (BTC-USDT): Insufficient balance", false},
      {"a refusal page", FakeReply::html(403), "expected value at line 1 column 1", false},
      {"no connection", {}, "Order request failed: Failed to connect to 127.0.0.1 port ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string_view what = c.what;
    // This case makes the endpoint unreachable instead of queueing a reply, so its FakeReply stays
    // empty.
    if (what == "no connection") {
      ctx.endpoints.us = unreachable();
    } else {
      fake.enqueue(Venue::us, kOrderPath, c.answer);
    }
    if (what == "the time limit") shrink_time_limits();
    // BTC's sale count is read through with() before and after, so only this call's change is
    // measured.
    const std::uint64_t before = ctx.trade_counts.with([](TradeCounts& counts) { return counts["BTC"].sales; });
    const std::string error = place_order(ctx, "sell", "BTC-USDT", "1").error();
    // Limits and endpoints are restored right after the call and before any check, so the next
    // case starts from normal settings even if an expectation fails.
    ctx.time_limit_scale = 1;
    fake.point(ctx);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.ends_with(maybe), c.unknown) << error;
    const std::uint64_t after = ctx.trade_counts.with([](TradeCounts& counts) { return counts["BTC"].sales; });
    EXPECT_EQ(after - before, c.unknown ? 1u : 0u);
    // Nothing of a sale's books changes while its outcome is unknown.
    EXPECT_EQ(get_recent_trades(ctx).value(), "[]");
  }
}

// Disabled mode stops all three order commands before any request, trade record or log line.
TEST_F(OrderPlacer, DisabledModeStopsEveryOrder) {
  ASSERT_TRUE(switch_mode(ctx, "disabled").ok());
  EXPECT_EQ(place_order(ctx, "buy", "BTC-USDT", "10").error(), "Trading disabled");
  EXPECT_EQ(convert_position(ctx, "BTC-USDT", "1").error(), "Trading disabled");
  EXPECT_EQ(place_advanced_order(ctx, "buy", "BTC-USDT", "1", "limit", "1").error(), "Trading disabled");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(get_recent_trades(ctx).value(), "[]");
  EXPECT_TRUE(logged().empty());
}

// Paper orders never reach the order path: each reads the ticker and logs a fill at the last price
// with four decimals. A failed ticker read logs $0.0000 and records no entry price. The sizes keep
// their text, as with "10.00".
TEST_F(OrderPlacer, PaperOrdersAreSimulatedAtTheLastPrice) {
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  fake.enqueue(Venue::global, kTickerPath, ticker("BTC-USDT", "65000.1"));
  EXPECT_EQ(place_order(ctx, "buy", "BTC-USDT", "10.00").value(), "[PAPER] buy BTC-USDT sz=10.00");
  EXPECT_EQ(entry_prices(), (EntryPrices{{"BTC", 65000.1}}));
  EXPECT_EQ(bought(), std::vector<std::string>{"BTC"});

  fake.enqueue(Venue::global, kTickerPath, FakeReply::html());
  EXPECT_EQ(place_order(ctx, "buy", "ETH-USDT", "10.00").value(), "[PAPER] buy ETH-USDT sz=10.00");
  fake.enqueue(Venue::global, kTickerPath, ticker("SOL-USDT", "150"));
  EXPECT_EQ(place_advanced_order(ctx, "sell", "SOL-USDT", "2", "limit", "160").value(), "[PAPER] sell SOL-USDT sz=2");

  EXPECT_EQ(entry_prices(), (EntryPrices{{"BTC", 65000.1}}));
  EXPECT_EQ(bought(), std::vector<std::string>{"BTC"});
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "[PAPER] buy BTC-USDT sz=10.00 @ $65000.1000",
                          "[System] Auto-saved entry price override for BTC: $65000.1000",
                          "[PAPER] buy ETH-USDT sz=10.00 @ $0.0000",
                          "[PAPER] sell SOL-USDT sz=2 @ $150.0000",
                          "[System] Removed entry price override for sold asset: SOL",
                      }));
  // Paper trades also carry ordType, paper and px, and each object lists its members sorted.
  EXPECT_EQ(get_recent_trades(ctx).value(),
            R"([{"ordType":"market","paper":true,"px":"","side":"buy","symbol":"BTC-USDT","sz":"10.00","time":"08:09:10"},)"
            R"({"ordType":"market","paper":true,"px":"","side":"buy","symbol":"ETH-USDT","sz":"10.00","time":"08:09:10"},)"
            R"({"ordType":"limit","paper":true,"px":"160","side":"sell","symbol":"SOL-USDT","sz":"2","time":"08:09:10"}])");
  // Only the last prices were asked for; the account was never reached.
  for (const RecordedRequest& r : fake.requests()) EXPECT_EQ(r.path(), kTickerPath);
  EXPECT_EQ(ctx.watchers.running(), 0u);
}

// The key record is checked before the mode, so even disabled mode reports "No API keys found". A
// record that is an array is "Invalid API keys format".
TEST_F(OrderPlacer, CommandsNeedAReadableKeyRecordInEveryMode) {
  ctx.open_settings().value()->remove("api_keys");
  for (const char* mode : {"live", "paper", "disabled"}) {
    ASSERT_TRUE(switch_mode(ctx, mode).ok());
    EXPECT_EQ(place_order(ctx, "buy", "BTC-USDT", "10").error(), "No API keys found") << mode;
    EXPECT_EQ(convert_position(ctx, "BTC-USDT", "1").error(), "No API keys found") << mode;
    EXPECT_EQ(place_advanced_order(ctx, "buy", "BTC-USDT", "1", "limit", "1").error(), "No API keys found") << mode;
  }
  ctx.open_settings().value()->set("api_keys", Json::array());
  EXPECT_EQ(place_order(ctx, "buy", "BTC-USDT", "10").error(), "Invalid API keys format");
  EXPECT_TRUE(fake.requests().empty());
}

// record_buy_entry_price returns the coin's sale count, which the watcher carries as its
// generation. If a full sale has happened since, the counts differ and the watcher leaves the
// price alone.
TEST_F(OrderPlacer, AWatcherLeavesAlonePricesOfACoinSoldMeanwhile) {
  // The buy records its price and hands its watcher the coin's sale count...
  const std::uint64_t generation = record_buy_entry_price(ctx, "BTC", 64000);
  // ...then the coin is sold while the watcher still polls.
  fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
  ASSERT_TRUE(place_order(ctx, "sell", "BTC-USDT", "0.1").ok());
  fake.enqueue(Venue::us, kOrderPath, status_reply("64123.4"));
  // watch_fill_price is called directly here with the generation taken before the sale, rather
  // than started by a buy.
  watch_fill_price(ctx, FillWatch{fake.keys(), "BTC-USDT", "1", "market", "", "BTC", generation});
  EXPECT_TRUE(entry_prices().empty());

  // A partial sale keeps the cost basis, and the fill price still replaces it.
  const std::uint64_t later = record_buy_entry_price(ctx, "BTC", 64000);
  fake.enqueue(Venue::us, kOrderPath, accepted_without_id());
  // A partial sale leaves the count as it was, so the watcher's fill price still replaces 64000.
  ASSERT_TRUE(submit_order(ctx, fake.keys(), "sell", "BTC-USDT", "0.01", "market", "", SaleExtent::part).ok());
  fake.enqueue(Venue::us, kOrderPath, status_reply("64123.4"));
  watch_fill_price(ctx, FillWatch{fake.keys(), "BTC-USDT", "2", "market", "", "BTC", later});
  EXPECT_EQ(entry_prices(), (EntryPrices{{"BTC", 64123.4}}));
}

}  // namespace
}  // namespace korvex::testing
