/*
 * Starts the fake exchange as its own program, as end-to-end tests do, and talks to it over real
 * HTTP. The test checks that it verifies signatures on balance calls and takes scripted replies
 * through its /__fake/ control paths. It also checks that it records the requests it served.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "common/strict_json.hpp"
#include "exchange/balances.hpp"
#include "fakes/fake_program.hpp"
#include "platform/https_client.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

// The fake exchange's program as end-to-end tests start it.
class FakeExchangeProgram {
 public:
  // The program's first output line names both ports. If either cannot be read, us_port becomes 0,
  // so the test's port check fails.
  explicit FakeExchangeProgram(const std::vector<std::string>& flags)
      : program_(KORVEX_BINARY_DIR, "korvex-fake-exchange", flags) {
    if (std::sscanf(program_.first_line().c_str(), "us_port=%d global_port=%d", &us_port_, &global_port_) != 2) {
      us_port_ = 0;
    }
  }
  int us_port() const { return us_port_; }
  int global_port() const { return global_port_; }

 private:
  FakeProgram program_;
  int us_port_ = 0;
  int global_port_ = 0;
};

// Sends one request with a JSON content type and a 5 s limit; a client that cannot be built throws
// through `value()`.
Outcome<HttpReply> call(const std::string& method, const std::string& url, const std::string& body = "") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"}};
  return HttpsClient::build(std::chrono::seconds(5)).value().send(request);
}

// The recorded list holds three requests, the two signed calls and the scripted one, and none of
// the control calls. The enqueued reply answers only the next balance call.
TEST(FakeExchangeProgram, ChecksSignaturesAndTakesScriptsOverHttp) {
  FakeExchangeProgram program({"--api-key", "k1", "--api-secret", "s1", "--passphrase", "p1", "--latency-ms", "1"});
  ASSERT_GT(program.us_port(), 0);
  ASSERT_GT(program.global_port(), 0);
  TempDir dir;
  AppContext ctx(dir.path());
  ctx.endpoints.us = "http://127.0.0.1:" + std::to_string(program.us_port());

  auto rows = fetch_balances(ctx, ApiKeys{"k1", "s1", "p1"});
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_TRUE(fetch_balances(ctx, ApiKeys{"k1", "wrong", "p1"}).value().empty());

  const std::string control = ctx.endpoints.us + "/__fake/";
  ASSERT_EQ(call("POST", control + "enqueue?venue=us&path=%2Fapi%2Fv5%2Faccount%2Fbalance",
                 R"({"json":{"code":"0","data":[{"details":[{"ccy":"ETH","availBal":"2"}]}]}})")
                ->status,
            200);
  rows = fetch_balances(ctx, ApiKeys{"k1", "s1", "p1"});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ccy, "ETH");

  auto seen = parse_json_text(call("GET", control + "requests")->body).value();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["target"], "/api/v5/account/balance");
  EXPECT_EQ(seen[0]["headers"][2][0], "OK-ACCESS-KEY");
}

}  // namespace
}  // namespace korvex::testing
