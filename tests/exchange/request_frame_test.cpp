/*
 * Tests how exchange requests are framed: the HMAC signature over timestamp, method, path and
 * body, percent-encoding of query values, JSON escaping of body values, and the headers, timestamp
 * and body that reach the fake exchange. The pure functions are called directly; the rest runs
 * through the ExchangeTest fixture against a fake that checks signatures and records each request
 * with its connection id. Further cases cover what callers get back on transport failures, time
 * limits, oversized or deeply nested replies, a proxy from the environment and parallel calls, and
 * that the fake itself refuses malformed key headers.
 */
#include "exchange/request_frame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "common/strict_json.hpp"
#include "exchange/balances.hpp"
#include "exchange/market_data.hpp"
#include "exchange/orders.hpp"
#include "exchange_fixture.hpp"
#include "platform/https_client.hpp"

namespace korvex::testing {
namespace {

using std::chrono::milliseconds;

// The millisecond part is kept; the signature cases and the header checks both sign with this
// text.
constexpr const char* kStamp = "2024-05-01T08:09:10.123Z";

TEST(Signature, MatchesDigestsComputedIndependently) {
  // Each expected value comes from the OpenSSL command line:
  //   printf '%s' "$timestamp$METHOD$path$body" | openssl dgst -sha256 -hmac "$secret" -binary | base64
  const std::string long_secret(100, 'k');
  // The lower and mixed case methods expect the upper-case digest, so the method is upper-cased
  // before signing; the re-spaced body expects another digest, since the body is signed byte for
  // byte.
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* body;
    std::string secret;
    const char* expected;
  } cases[] = {
      {"plain GET", "GET", "/api/v5/account/balance", "", "fake-api-secret",
       "4ntw3X07j0UE1TFpZTuhO5lizbMCA+SS0tir9O7A6B4="},
      {"method in lower case", "get", "/api/v5/account/balance", "", "fake-api-secret",
       "4ntw3X07j0UE1TFpZTuhO5lizbMCA+SS0tir9O7A6B4="},
      {"method in mixed case", "Get", "/api/v5/account/balance", "", "fake-api-secret",
       "4ntw3X07j0UE1TFpZTuhO5lizbMCA+SS0tir9O7A6B4="},
      {"query is signed with its ?", "GET", "/api/v5/trade/order?instId=BTC-USDT&ordId=312269865356374016", "",
       "fake-api-secret", "ZYihYEd4YgqIAZcS0f7kyZEDG4YZk6EW9suKdA7uqqI="},
      {"POST body byte for byte", "POST", "/api/v5/trade/cancel-order", R"({"instId":"BTC-USDT","ordId":"42"})",
       "fake-api-secret", "64+a6Cs7KCQXsTTP93rvXvYNjpJ/yq2lAZEjpG8zcoS="},
      {"same body re-spaced signs differently", "POST", "/api/v5/trade/cancel-order",
       R"({"instId": "BTC-USDT", "ordId": "42"})", "fake-api-secret", "ZsuqmT8QNY5sAnpJGVjaNott9TrVa1saS9BTYQfQF1C="},
      {"secret longer than a block", "GET", "/api/v5/account/balance", "", long_secret,
       "yZvLNd7T6mDJRUvVNnp90qjB8syQsFjFE62WcG7cnOI="},
      {"empty secret", "GET", "/api/v5/account/balance", "", "", "ka+p2O+TH/dpjrG2jp1oeVD8aPE04DoiL83QCy3GEBH="},
  };
  for (const auto& c : cases) {
    std::string signature = sign_request(kStamp, c.method, c.path, c.body, c.secret);
    EXPECT_EQ(signature, c.expected) << c.what;
    // A SHA-256 digest is 32 bytes, and base64 of 32 bytes is 44 characters ending in a single '='
    // pad.
    EXPECT_EQ(signature.size(), 44u) << c.what;
    EXPECT_EQ(signature.back(), '=') << c.what;
  }
}

TEST(SafeInsertion, QueryValuesArePercentEncodedBeyondTheUnreservedSet) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"ordinary ids stay byte for byte", {"BTC-USDT", "312269865356374016"}, "/p?a=BTC-USDT&b=312269865356374016"},
      {"sizes, prices, bars and ~._", {"0.00012", "1H_x~y"}, "/p?a=0.00012&b=1H_x~y"},
      {"a smuggled parameter", {"BTC-USDT&sz=400", ""}, "/p?a=BTC-USDT%26sz%3D400&b="},
      {"URL syntax", {"a b/c?d#e%f", "+"}, "/p?a=a%20b%2Fc%3Fd%23e%25f&b=%2B"},
      {"non-ASCII bytes", {"\xC3\x84", "x"}, "/p?a=%C3%84&b=x"},
      {"a line feed", {"BTC-USDT\n", "x"}, nullptr},
      {"a NUL byte", {std::string("a\0b", 3), "x"}, nullptr},
      {"DEL", {"\x7F", "x"}, nullptr},
  };
  for (const auto& c : cases) {
    // Each {} takes the next value. Letters, digits and -._~ pass as they are; any other byte
    // becomes %XX, space and + included, so a value's & or = cannot start a parameter. A control
    // byte, DEL included, refuses the whole path instead.
    auto path = exchange_path("/p?a={}&b={}", {c.values[0], c.values[1]});
    if (c.expected) {
      ASSERT_TRUE(path.ok()) << c.what;
      EXPECT_EQ(path.value(), c.expected) << c.what;
    } else {
      ASSERT_FALSE(path.ok()) << c.what;
      EXPECT_EQ(path.error(), "Request not sent: a value holds a control character") << c.what;
    }
  }
}

TEST(SafeInsertion, BodyValuesAreEscapedAsJsonStrings) {
  struct Case {
    const char* what;
    std::string value;
    const char* expected_body;  // nullptr: refused
  } cases[] = {
      {"ordinary id", "BTC-USDT", R"({"instId":"BTC-USDT"})"},
      {"quote and backslash", R"(a"b\c)", R"({"instId":"a\"b\\c"})"},
      {"an injected member", R"(X","tdMode":"cross)", R"({"instId":"X\",\"tdMode\":\"cross"})"},
      {"UTF-8 stays as it is", "\xC3\xA9", "{\"instId\":\"\xC3\xA9\"}"},
      {"a tab", "a\tb", nullptr},
      {"bytes that are not UTF-8", "\xFF", nullptr},
  };
  for (const auto& c : cases) {
    // The value becomes JSON string content, so a quote cannot end the string or add a member; a
    // tab or bytes that are not UTF-8 refuse the body.
    auto body = exchange_body(R"({"instId":"{}"})", {c.value});
    if (!c.expected_body) {
      EXPECT_FALSE(body.ok()) << c.what;
      continue;
    }
    ASSERT_TRUE(body.ok()) << c.what;
    EXPECT_EQ(body.value(), c.expected_body) << c.what;
    // Whatever the value, the body stays one object holding exactly that value.
    auto parsed = parse_json_text(body.value());
    ASSERT_TRUE(parsed.ok()) << c.what;
    EXPECT_EQ(parsed.value(), (Json{{"instId", c.value}})) << c.what;
  }
}

using RequestFrame = ExchangeTest;

TEST_F(RequestFrame, SignedGetCarriesTheFourKeyHeadersInOrder) {
  store_keys();
  // This millisecond count is the instant kStamp writes, as the timestamp check below confirms, so
  // the expected signature can be computed from kStamp.
  ctx.clock.set(TimePoint(milliseconds(1714550950123)));
  auto rows = fetch_balances(ctx, fake.keys());
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);  // the fake accepted the signature

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.venue, Venue::us);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v5/account/balance");
  EXPECT_EQ(r.body, "");
  std::vector<std::string> ours;
  // Headers are read back in the order they were sent, so ours holds the send order of the key
  // headers.
  for (const auto& [name, value] : r.headers) {
    if (name.starts_with("OK-ACCESS-")) {
      ours.push_back(name);
    } else {
      // Only the library's own request lines besides ours; no form content type on a GET.
      EXPECT_TRUE(name == "Host" || name == "Accept") << name;
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"OK-ACCESS-KEY", "OK-ACCESS-SIGN", "OK-ACCESS-TIMESTAMP",
                                            "OK-ACCESS-PASSPHRASE"}));
  EXPECT_EQ(r.header("OK-ACCESS-KEY"), fake.keys().api_key);
  EXPECT_EQ(r.header("OK-ACCESS-PASSPHRASE"), fake.keys().passphrase);
  EXPECT_EQ(r.header("OK-ACCESS-TIMESTAMP"), kStamp);
  EXPECT_EQ(r.header("OK-ACCESS-SIGN"),
            sign_request(kStamp, "GET", "/api/v5/account/balance", "", fake.keys().api_secret));
}

TEST_F(RequestFrame, AnEmptyPassphraseIsSentAsAnEmptyHeader) {
  // An empty passphrase is still sent, as an empty header, and the fake still answers the request.
  ASSERT_TRUE(fetch_balances(ctx, ApiKeys{fake.keys().api_key, fake.keys().api_secret, ""}).ok());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("OK-ACCESS-PASSPHRASE"), "");
}

TEST_F(RequestFrame, KeyFieldsWithControlCharactersAreNeverSent) {
  // A CR LF in the key could start a header of its own; any control character in key or passphrase
  // stops the request before sending, which the empty record at the end confirms.
  for (ApiKeys keys : {ApiKeys{"key\r\nX-Injected: 1", "s", "p"}, ApiKeys{"key", "s", "pass\nphrase"}}) {
    auto rows = fetch_balances(ctx, keys);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error(), "Request not sent: the API key or passphrase holds a control character");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RequestFrame, SignedPostSendsTheSignedBodyAsJson) {
  store_keys();
  ASSERT_EQ(cancel_order(ctx, "BTC-USDT", "42").value(), "Canceled order 42");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"instId":"BTC-USDT","ordId":"42"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The body goes out as JSON with no Expect header.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

TEST_F(RequestFrame, TimestampTruncatesMilliseconds) {
  store_keys();
  struct Case {
    TimePoint instant;
    const char* expected;
  } cases[] = {
      {TimePoint(std::chrono::seconds(1714550950)), "2024-05-01T08:09:10.000Z"},
      {TimePoint(std::chrono::microseconds(1714550950999900)), "2024-05-01T08:09:10.999Z"},
  };
  // Whole seconds give .000, and 999900 microseconds past the second give .999, not the next
  // second: digits below a millisecond are dropped, not rounded.
  for (const auto& c : cases) {
    fake.clear_requests();
    ctx.clock.set(c.instant);
    ASSERT_TRUE(fetch_balances(ctx, fake.keys()).ok());
    EXPECT_EQ(fake.requests().at(0).header("OK-ACCESS-TIMESTAMP"), c.expected);
  }
}

TEST_F(RequestFrame, FailureTable) {
  // The fake's HTML page body, used to compute the decoder's exact text for the expectation.
  const std::string html = FakeReply::html(502).body;
  struct Case {
    const char* what;
    FakeReply reply;
    bool ok;
    std::string expected;  // the whole text, or its start for transport failures
    // With a JSON body the status does not matter: 401 and 500 come back as decoded replies.
    // Bodies that do not decode return only the decoder's text. A reset returns the transport
    // prefix plus a reason, so only the prefix and a nonempty rest are checked.
    bool prefix_only;
  } cases[] = {
      {"401 with JSON is a decoded reply", FakeReply::okx_error("50113", "Invalid Sign", 401), true,
       R"({"code":"50113","data":[],"msg":"Invalid Sign"})", false},
      {"500 with JSON is a decoded reply", FakeReply::okx_error("50026", "System error", 500), true,
       R"({"code":"50026","data":[],"msg":"System error"})", false},
      {"HTML page: the decoder's text alone", FakeReply::html(502), false, parse_json_text(html).error(), false},
      {"empty body: the decoder's text alone", FakeReply::empty(200), false, parse_json_text("").error(), false},
      {"reset connection", FakeReply::connection_reset(), false, "HTTP request failed: ", true},
  };
  for (auto& c : cases) {
    fake.enqueue(Venue::global, "/api/v5/market/tickers", c.reply);
    auto result = get_tickers(ctx);
    ASSERT_EQ(result.ok(), c.ok) << c.what;
    const std::string& text = c.ok ? result.value() : result.error();
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.expected)) << c.what << ": " << text;
      EXPECT_GT(text.size(), c.expected.size()) << c.what;
    } else {
      EXPECT_EQ(text, c.expected) << c.what;
    }
  }

  // The reply wait drops to 250 ms, which the 1500 ms delay outlasts.
  shrink_time_limits();
  fake.enqueue(Venue::global, "/api/v5/market/tickers", FakeReply::delayed(milliseconds(1500)));
  EXPECT_EQ(get_tickers(ctx).error(), "HTTP request failed: Timed out after 250 ms waiting for the reply");
}

TEST_F(RequestFrame, UnreachableHostIsATransportFailure) {
  store_keys();
  // With both venues unreachable, tickers report the generic transport prefix and balances their
  // own.
  ctx.endpoints.us = unreachable();
  ctx.endpoints.global = unreachable();
  auto tickers = get_tickers(ctx);
  ASSERT_FALSE(tickers.ok());
  EXPECT_TRUE(tickers.error().starts_with("HTTP request failed: ")) << tickers.error();
  EXPECT_GT(tickers.error().size(), std::string("HTTP request failed: ").size());
  auto balances = fetch_balances(ctx, fake.keys());
  ASSERT_FALSE(balances.ok());
  EXPECT_TRUE(balances.error().starts_with("Balance request failed: ")) << balances.error();

  // TLS towards a listener that speaks plain HTTP fails in the handshake.
  ctx.endpoints.global = "https://127.0.0.1:" + std::to_string(fake.port(Venue::global));
  auto handshake = get_tickers(ctx);
  ASSERT_FALSE(handshake.ok());
  EXPECT_TRUE(handshake.error().starts_with("HTTP request failed: ")) << handshake.error();
}

TEST_F(RequestFrame, TheBodyHasATimeLimitOfItsOwn) {
  ctx.time_limit_scale = 0.2;  // 5 s becomes 1 s
  // Headers at 60% of the limit and the body 60% later: more than one limit in all,
  // yet each wait stays within its own.
  FakeReply slow = FakeReply::okx(Json::array());
  // 600 + 600 = 1200 ms is more than the 1000 ms limit in all, but neither wait passes it alone,
  // so the call succeeds: the limit starts again for the body.
  slow.delay = milliseconds(600);
  slow.body_delay = milliseconds(600);
  fake.enqueue(Venue::global, "/api/v5/market/tickers", slow);
  auto within = get_tickers(ctx);
  ASSERT_TRUE(within.ok()) << within.error();
  EXPECT_EQ(within.value(), R"({"code":"0","data":[],"msg":""})");

  FakeReply stalled = FakeReply::okx(Json::array());
  // 3000 ms without body bytes passes the 1000 ms body limit, and the error names that wait.
  stalled.body_delay = milliseconds(3000);
  fake.enqueue(Venue::global, "/api/v5/market/tickers", stalled);
  auto past = get_tickers(ctx);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "HTTP request failed: Timed out after 1000 ms reading the reply body");
}

TEST_F(RequestFrame, RepliesComeBackCompactWithAscendingKeys) {
  FakeReply raw;
  // Spaced, unordered input with 2.50 comes back compact, with keys sorted at every level and 2.50
  // written as 2.5.
  raw.body = R"({"msg":"", "code":"0", "data":[{"z":"1","a":2.50,"m":[1, 2],"b":{"y":null,"x":true}}]})";
  fake.enqueue(Venue::global, "/api/v5/market/tickers", raw);
  EXPECT_EQ(get_tickers(ctx).value(),
            R"({"code":"0","data":[{"a":2.5,"b":{"x":true,"y":null},"m":[1,2],"z":"1"}],"msg":""})");
}

TEST_F(RequestFrame, EveryCallBuildsItsOwnConnection) {
  // This fake ends every connection with its answer ("Connection: close"): nothing is
  // kept for the next call.
  ASSERT_TRUE(get_tickers(ctx).ok());
  ASSERT_TRUE(get_tickers(ctx).ok());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(RequestFrame, ProxyComesFromTheEnvironment) {
  // Each saved variable is restored or unset when the array is destroyed, so the environment
  // returns to its earlier state when the test ends, even after a failed assertion.
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
    explicit SavedEnv(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~SavedEnv() { value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str()); }
  } saved[] = {SavedEnv("http_proxy"), SavedEnv("no_proxy"), SavedEnv("NO_PROXY")};
  // The us venue's fake listener serves as the proxy; both spellings of no_proxy are cleared so no
  // host can be excluded from it.
  setenv("http_proxy", fake.url(Venue::us).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  // The host does not exist; only the proxy can answer.
  ctx.endpoints.global = "http://exchange.invalid";
  ASSERT_TRUE(get_tickers(ctx).ok());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].venue, Venue::us);
  // The request meant for global lands on the us fake, and its target is the absolute URL sent to
  // a proxy, with the query get_tickers builds.
  EXPECT_EQ(seen[0].target, "http://exchange.invalid/api/v5/market/tickers?instType=SPOT&limit=100");
}

TEST_F(RequestFrame, OversizedAndDeeplyNestedRepliesAreFailures) {
  FakeReply huge;
  // kMaxReplyBodyBytes of x plus the four bytes of brackets and quotes puts the body just past the
  // limit, which the error text gives as 32 MiB.
  huge.body = "[\"" + std::string(kMaxReplyBodyBytes, 'x') + "\"]";
  fake.enqueue(Venue::global, "/api/v5/market/tickers", huge);
  EXPECT_EQ(get_tickers(ctx).error(), "HTTP request failed: Reply body larger than 32 MiB");

  FakeReply deep;
  // 100000 levels of nesting: the client's error is exactly what the decoder reports for the same
  // text.
  deep.body = std::string(100000, '[') + std::string(100000, ']');
  fake.enqueue(Venue::global, "/api/v5/market/tickers", deep);
  auto nested = get_tickers(ctx);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), parse_json_text(deep.body).error());
}

TEST_F(RequestFrame, TheFakeRefusesWhatTheExchangeWouldRefuse) {
  auto keys = fake.keys();
  // Sends hand-made headers straight to the fake, past the signing code, and returns the HTTP
  // status with the reply's code member.
  auto send = [&](HttpHeaders headers) {
    HttpRequest request;
    request.url = fake.url(Venue::us) + "/api/v5/account/balance";
    request.headers = std::move(headers);
    auto reply = HttpsClient::build(milliseconds(2000))->send(request);
    EXPECT_TRUE(reply.ok());
    return std::make_pair(reply->status, parse_json_text(reply->body).value().value("code", std::string()));
  };
  // Signed once for the plain balance path at kStamp; each case below changes one thing against
  // it.
  const std::string sign = sign_request(kStamp, "GET", "/api/v5/account/balance", "", keys.api_secret);
  struct Case {
    const char* what;
    HttpHeaders headers;
    long status;
    // A missing passphrase, swapped header order, a timestamp without milliseconds and a signature
    // for another path each draw a refusal code from the fake.
    const char* code;
  } cases[] = {
      {"well formed",
       {{"OK-ACCESS-KEY", keys.api_key}, {"OK-ACCESS-SIGN", sign}, {"OK-ACCESS-TIMESTAMP", kStamp},
        {"OK-ACCESS-PASSPHRASE", keys.passphrase}},
       200, "0"},
      {"no passphrase",
       {{"OK-ACCESS-KEY", keys.api_key}, {"OK-ACCESS-SIGN", sign}, {"OK-ACCESS-TIMESTAMP", kStamp}},
       401, "50104"},
      {"out of order",
       {{"OK-ACCESS-SIGN", sign}, {"OK-ACCESS-KEY", keys.api_key}, {"OK-ACCESS-TIMESTAMP", kStamp},
        {"OK-ACCESS-PASSPHRASE", keys.passphrase}},
       401, "50113"},
      {"timestamp without milliseconds",
       {{"OK-ACCESS-KEY", keys.api_key}, {"OK-ACCESS-SIGN", sign}, {"OK-ACCESS-TIMESTAMP", "2024-05-01T08:09:10Z"},
        {"OK-ACCESS-PASSPHRASE", keys.passphrase}},
       401, "50112"},
      {"signed for another path",
       {{"OK-ACCESS-KEY", keys.api_key},
        {"OK-ACCESS-SIGN", sign_request(kStamp, "GET", "/api/v5/account/balance?ccy=BTC", "", keys.api_secret)},
        {"OK-ACCESS-TIMESTAMP", kStamp},
        {"OK-ACCESS-PASSPHRASE", keys.passphrase}},
       401, "50113"},
  };
  for (auto& c : cases) {
    auto [status, code] = send(c.headers);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
}

TEST_F(RequestFrame, RejectedKeysReachTheCallerAsTheExchangeWordsThem) {
  struct Case {
    const char* what;
    ApiKeys keys;
    const char* reply;
  } cases[] = {
      {"wrong secret", ApiKeys{fake.keys().api_key, "another-secret", fake.keys().passphrase},
       R"({"code":"50113","data":[],"msg":"Invalid Sign"})"},
      {"wrong passphrase", ApiKeys{fake.keys().api_key, fake.keys().api_secret, "nope"},
       R"({"code":"50105","data":[],"msg":"Request header \"OK-ACCESS-PASSPHRASE\" incorrect"})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(save_api_keys(ctx, c.keys).ok());
    // The refusal comes back as a successful result holding the exchange's reply text, not as an
    // error.
    EXPECT_EQ(get_open_orders(ctx).value(), c.reply) << c.what;
  }
}

using FrameConcurrency = ExchangeTest;

TEST_F(FrameConcurrency, ParallelSignedCallsEachGetTheirOwnAnswer) {
  const int threads = 8;
  const int calls = 5;
  // One counter per thread, each written only by its own thread, so the counts need no lock.
  std::vector<int> good(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        auto rows = fetch_balances(ctx, fake.keys());
        if (rows.ok() && rows->size() == 2) ++good[t];
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], calls) << "thread " << t;
  std::set<int> connections;
  for (const auto& r : fake.requests()) connections.insert(r.connection);
  // 8 threads × 5 calls = 40 requests, each on a connection of its own.
  EXPECT_EQ(connections.size(), static_cast<size_t>(threads * calls));
}

}  // namespace
}  // namespace korvex::testing
