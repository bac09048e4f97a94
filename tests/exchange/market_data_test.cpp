/*
 * Tests the public market-data reads and the instrument-spec lookup against a fake exchange
 * through the ExchangeTest fixture. Each test drives a call with the fixture's ctx and then
 * inspects what the fake recorded, clearing that record between cases so each check sees only its
 * own requests. The pass-through reads return the reply body as success even when the body reports
 * an exchange error, while transport failures become errors with a prefix chosen by the call.
 * fetch_last_price yields a value only for a text "last" in the first data element.
 * fetch_instrument_spec asks the us venue, falls back to global, and caches any spec built from a
 * reply, per exact instrument id.
 */
#include "exchange/market_data.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "exchange_fixture.hpp"

namespace korvex::testing {
namespace {

using MarketData = ExchangeTest;

// The table pairs each call with the exact target it must send. The last case shows that '&' and
// '=' inside a symbol are percent-encoded, so they stay part of instId instead of adding a second
// sz parameter.
TEST_F(MarketData, PassThroughReadsAskTheGlobalEndpoint) {
  struct Case {
    const char* what;
    std::function<Outcome<std::string>()> call;
    const char* target;
  } cases[] = {
      {"universe", [&] { return get_universe(ctx); }, "/api/v5/market/tickers?instType=SPOT&limit=200"},
      {"tickers", [&] { return get_tickers(ctx); }, "/api/v5/market/tickers?instType=SPOT&limit=100"},
      {"order book", [&] { return get_order_book(ctx, "BTC-USDT"); }, "/api/v5/market/books?instId=BTC-USDT&sz=20"},
      {"empty symbol goes out unchanged", [&] { return get_order_book(ctx, ""); }, "/api/v5/market/books?instId=&sz=20"},
      {"candles", [&] { return get_ohlcv(ctx, "ETH-USDT", "1H"); },
       "/api/v5/market/candles?instId=ETH-USDT&bar=1H&limit=100"},
      {"a symbol that smuggles a parameter", [&] { return get_order_book(ctx, "BTC-USDT&sz=400"); },
       "/api/v5/market/books?instId=BTC-USDT%26sz%3D400&sz=20"},
  };
  for (auto& c : cases) {
    // Cleared per case, so seen holds only this call's request and a size of one proves the call
    // made no retry or extra lookup.
    fake.clear_requests();
    auto result = c.call();
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
    // The body is compared as text by its prefix, which shows the reply is handed back without
    // being rebuilt.
    EXPECT_TRUE(result.value().starts_with(R"({"code":"0","data":[)")) << c.what;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].venue, Venue::global) << c.what;
    EXPECT_EQ(seen[0].target, c.target) << c.what;
    // Market reads go out without the OK-ACCESS-KEY header.
    EXPECT_EQ(seen[0].header("OK-ACCESS-KEY"), std::nullopt) << c.what;
  }
}

// A 400 carrying an exchange error envelope is still a successful call: the caller gets the body
// text and must read its code itself.
TEST_F(MarketData, ExchangeErrorsArePassedOnAsSuccess) {
  fake.enqueue(Venue::global, "/api/v5/market/tickers",
               FakeReply::okx_error("51001", "Instrument ID does not exist", 400));
  EXPECT_EQ(get_tickers(ctx).value(), R"({"code":"51001","data":[],"msg":"Instrument ID does not exist"})");
}

// With the global endpoint unreachable, the universe read fails with its own prefix, while the
// other three share "HTTP request failed: ".
TEST_F(MarketData, TransportFailuresCarryEachReadsTemplate) {
  ctx.endpoints.global = unreachable();
  EXPECT_TRUE(get_universe(ctx).error().starts_with("Universe request failed: "));
  EXPECT_TRUE(get_tickers(ctx).error().starts_with("HTTP request failed: "));
  EXPECT_TRUE(get_order_book(ctx, "BTC-USDT").error().starts_with("HTTP request failed: "));
  EXPECT_TRUE(get_ohlcv(ctx, "BTC-USDT", "1H").error().starts_with("HTTP request failed: "));
}

// A CR, LF or other control byte in any value is refused before connecting, so a smuggled header
// line never reaches the wire. fetch_last_price reports the same refusal as no price rather than
// as an error, and the empty request list confirms nothing was sent.
TEST_F(MarketData, ControlCharactersAreRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(get_order_book(ctx, "BTC-USDT\r\nX: 1").error(), "Request not sent: a value holds a control character");
  EXPECT_FALSE(get_ohlcv(ctx, "BTC-USDT", "1H\n").ok());
  EXPECT_EQ(fetch_last_price(ctx, "BTC\x01"), std::nullopt);
  EXPECT_TRUE(fake.requests().empty());
}

// A price comes only from a non-empty text "last" in the first element of data, and the envelope's
// code is not consulted. Zero and negatives come back as given; a JSON number, a missing field, an
// empty element, empty data, data that is not a list, or an HTML page each give nullopt.
TEST_F(MarketData, LastPriceReadsOnlyADecimalText) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::optional<double> expected;
  } cases[] = {
      {"a price", FakeReply::okx(Json::array({Json{{"last", "65000.5"}}})), 65000.5},
      {"zero is an answer", FakeReply::okx(Json::array({Json{{"last", "0"}}})), 0.0},
      {"negative is an answer", FakeReply::okx(Json::array({Json{{"last", "-2"}}})), -2.0},
      {"whatever the code says", FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"last", "3"}}})}}), 3.0},
      {"empty text", FakeReply::okx(Json::array({Json{{"last", ""}}})), std::nullopt},
      {"a JSON number", FakeReply::okx(Json::array({Json{{"last", 65000.5}}})), std::nullopt},
      {"no last", FakeReply::okx(Json::array({Json{{"askPx", "1"}}})), std::nullopt},
      {"empty element", FakeReply::okx(Json::array({Json::object()})), std::nullopt},
      {"empty data", FakeReply::okx(Json::array()), std::nullopt},
      {"data not a list", FakeReply::json(Json{{"code", "0"}, {"data", Json{{"last", "1"}}}}), std::nullopt},
      {"HTML", FakeReply::html(503), std::nullopt},
  };
  for (auto& c : cases) {
    // One reply is queued per case, so each fetch consumes only its own reply.
    fake.enqueue(Venue::global, "/api/v5/market/ticker", c.reply);
    EXPECT_EQ(fetch_last_price(ctx, "BTC-USDT"), c.expected) << c.what;
  }
  // A price that comes too late is no price.
  shrink_time_limits();
  // After shrink_time_limits(), a reply held back for 1500 ms arrives past the limit, so the fetch
  // yields nullopt even though the reply would have parsed.
  fake.enqueue(Venue::global, "/api/v5/market/ticker",
               FakeReply::delayed(std::chrono::milliseconds(1500), FakeReply::okx(Json::array({Json{{"last", "3"}}}))));
  EXPECT_EQ(fetch_last_price(ctx, "BTC-USDT"), std::nullopt);
  // The late request still went out, carrying only the symbol as instId.
  EXPECT_EQ(fake.requests_to("/api/v5/market/ticker").back().target, "/api/v5/market/ticker?instId=BTC-USDT");
}

// The us venue answers with empty data, which counts as no answer, so the same query is repeated
// on global. The spec is then parsed from global's decimal texts.
TEST_F(MarketData, InstrumentLookupFallsBackFromUsToGlobalAndCaches) {
  const std::string path = "/api/v5/public/instruments";
  fake.enqueue(Venue::us, path, FakeReply::okx(Json::array()));
  fake.enqueue(Venue::global, path,
               FakeReply::okx(Json::array({Json{{"instId", "ETH-USDT"}, {"minSz", "0.001"}, {"lotSz", "0.0001"},
                                                {"tickSz", "0.01"}}})));
  InstrumentSpec limits = fetch_instrument_spec(ctx, "ETH-USDT");
  EXPECT_EQ(limits.inst_id, "ETH-USDT");
  EXPECT_EQ(limits.min_sz, 0.001);
  EXPECT_EQ(limits.lot_sz, 0.0001);
  EXPECT_EQ(limits.tick_sz, 0.01);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].venue, Venue::us);
  EXPECT_EQ(seen[1].venue, Venue::global);
  // The instId goes out unchanged in the query alongside instType=SPOT.
  EXPECT_EQ(seen[0].target, "/api/v5/public/instruments?instType=SPOT&instId=ETH-USDT");

  fake.clear_requests();
  // A second lookup for the same id is answered from the cache without a request.
  InstrumentSpec again = fetch_instrument_spec(ctx, "ETH-USDT");
  EXPECT_EQ(again.min_sz, 0.001);
  EXPECT_TRUE(fake.requests().empty());

  // Another letter case is another instrument id.
  fetch_instrument_spec(ctx, "eth-usdt");
  // One request means the us venue answered the lowercase id itself.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// With nothing queued, the us venue answers for BTC-USDT and the lookup ends there with a single
// request.
TEST_F(MarketData, InstrumentLookupStopsAtTheFirstAnswer) {
  InstrumentSpec limits = fetch_instrument_spec(ctx, "BTC-USDT");
  EXPECT_EQ(limits.min_sz, 0.00001);
  EXPECT_EQ(limits.lot_sz, 0.00000001);
  EXPECT_EQ(limits.tick_sz, 0.1);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].venue, Venue::us);
}

// Each limit is read only from a decimal text. A missing field, a JSON number or an unparsable
// text falls back to 0.0001 for that field alone, while an explicit "0" stays 0. A record that is
// not an object gives the default for all three fields.
TEST_F(MarketData, InstrumentRecordsOfOtherShapes) {
  const std::string path = "/api/v5/public/instruments";
  struct Case {
    const char* what;
    Json record;
    double min_sz, lot_sz, tick_sz;
  } cases[] = {
      {"minSz only", Json{{"minSz", "0.5"}}, 0.5, 0.0001, 0.0001},
      {"an exchange zero stays zero", Json{{"minSz", "0"}, {"lotSz", "0"}, {"tickSz", "0"}}, 0, 0, 0},
      {"numbers instead of texts", Json{{"minSz", 1}, {"lotSz", 0.1}, {"tickSz", "x"}}, 0.0001, 0.0001, 0.0001},
      {"not an object", Json("BTC-USDT"), 0.0001, 0.0001, 0.0001},
  };
  int n = 0;
  for (auto& c : cases) {
    // A fresh id per case (COIN0-USDT, COIN1-USDT, ...) keeps earlier cached answers from serving
    // later cases.
    std::string inst = "COIN" + std::to_string(n++) + "-USDT";
    fake.enqueue(Venue::us, path, FakeReply::okx(Json::array({c.record})));
    InstrumentSpec limits = fetch_instrument_spec(ctx, inst);
    EXPECT_EQ(limits.min_sz, c.min_sz) << c.what;
    EXPECT_EQ(limits.lot_sz, c.lot_sz) << c.what;
    EXPECT_EQ(limits.tick_sz, c.tick_sz) << c.what;
    // An answer built from a reply is kept, defaults and all.
    fake.clear_requests();
    // Even an all-default spec is cached, as long as a reply carried a record.
    EXPECT_EQ(fetch_instrument_spec(ctx, inst).min_sz, c.min_sz) << c.what;
    EXPECT_TRUE(fake.requests().empty()) << c.what;
  }
}

// An HTML 502 from us and an object in place of the data list from global both count as failures.
// The defaults are returned with inst_id filled in and nothing is cached, which the second round
// proves by sending both requests again.
TEST_F(MarketData, InstrumentLookupThatFailsTwiceIsNotCached) {
  const std::string path = "/api/v5/public/instruments";
  fake.set_default(Venue::us, path, FakeReply::html(502));
  fake.set_default(Venue::global, path, FakeReply::json(Json{{"code", "0"}, {"data", Json::object()}}));
  for (int round = 0; round < 2; ++round) {
    fake.clear_requests();
    InstrumentSpec limits = fetch_instrument_spec(ctx, "BTC-USDT");
    EXPECT_EQ(limits.inst_id, "BTC-USDT");
    EXPECT_EQ(limits.min_sz, 0.0001);
    EXPECT_EQ(limits.lot_sz, 0.0001);
    EXPECT_EQ(limits.tick_sz, 0.0001);
    EXPECT_EQ(fake.requests().size(), 2u) << "round " << round;
  }
  ctx.endpoints.us = unreachable();
  ctx.endpoints.global = unreachable();
  // Failed connections to both venues give the same defaults and also leave the cache empty.
  EXPECT_EQ(fetch_instrument_spec(ctx, "SOL-USDT").lot_sz, 0.0001);
  EXPECT_TRUE(ctx.instrument_cache.copy().empty());
}

using InstrumentCacheConcurrency = ExchangeTest;

// Six threads look up two ids at once. However their misses interleave, every thread gets the full
// spec and the cache ends with one entry per id.
TEST_F(InstrumentCacheConcurrency, ParallelMissesLeaveOneEntryPerInstrument) {
  std::vector<std::thread> threads;
  std::vector<InstrumentSpec> specs(6);
  for (size_t i = 0; i < specs.size(); ++i) {
    threads.emplace_back([&, i] { specs[i] = fetch_instrument_spec(ctx, i % 2 ? "BTC-USDT" : "ETH-USDT"); });
  }
  for (auto& t : threads) t.join();
  for (auto& limits : specs) EXPECT_EQ(limits.tick_sz, 0.1);
  EXPECT_EQ(ctx.instrument_cache.copy().size(), 2u);
}

}  // namespace
}  // namespace korvex::testing
