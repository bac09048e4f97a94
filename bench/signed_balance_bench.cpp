// One signed balance call through the exchange client against the same request made by
// a bare libcurl program, both against the fake exchange on loopback. The argument is the
// fake's added latency per answer in milliseconds (0: loopback alone). Compare the rows
// with the same argument; --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// spreads a busy machine's noise over all of them alike.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "exchange/balances.hpp"
#include "exchange/request_frame.hpp"
#include "fakes/fake_exchange.hpp"
#include "platform/https_client.hpp"

namespace korvex {
namespace {

using testing::FakeExchange;
using testing::FakeExchangeOptions;
using testing::Venue;

const std::string kPath = "/api/v5/account/balance";

FakeExchange& fake_with_latency(int64_t ms) {
  static std::map<int64_t, std::unique_ptr<FakeExchange>> fakes;
  auto& fake = fakes[ms];
  if (!fake) {
    FakeExchangeOptions options;
    options.latency = std::chrono::milliseconds(ms);
    fake = std::make_unique<FakeExchange>(options);
  }
  return *fake;
}

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The least a libcurl program does for the same request: sign, send, keep the body.
bool bare_libcurl_call(const std::string& url, const ApiKeys& keys) {
  std::string timestamp = format_exchange_timestamp(std::chrono::system_clock::now());
  std::string prehash = timestamp + "GET" + kPath;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), keys.api_secret.data(), static_cast<int>(keys.api_secret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), digest, &len);
  unsigned char sign[64];
  EVP_EncodeBlock(sign, digest, static_cast<int>(len));

  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("OK-ACCESS-KEY: " + keys.api_key).c_str());
  headers = curl_slist_append(headers, ("OK-ACCESS-SIGN: " + std::string(reinterpret_cast<char*>(sign))).c_str());
  headers = curl_slist_append(headers, ("OK-ACCESS-TIMESTAMP: " + timestamp).c_str());
  headers = curl_slist_append(headers, ("OK-ACCESS-PASSPHRASE: " + keys.passphrase).c_str());
  std::string body;
  std::string full = url + kPath;
  curl_easy_setopt(easy, CURLOPT_URL, full.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return code == CURLE_OK && status == 200 && !body.empty();
}

void BM_SignedBalance_ExchangeClient(benchmark::State& state) {
  FakeExchange& fake = fake_with_latency(state.range(0));
  AppContext ctx;
  fake.point(ctx);
  const ApiKeys keys = fake.keys();
  for (auto _ : state) {
    auto rows = fetch_balances(ctx, keys);
    if (!rows.ok() || rows->size() != 2) {
      state.SkipWithError("fetch_balances failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}

// The same signed request through our HTTP layer without decoding the reply: splits the
// client's overhead between transport and reading the reply.
void BM_SignedBalance_HttpsClientAlone(benchmark::State& state) {
  FakeExchange& fake = fake_with_latency(state.range(0));
  AppContext ctx;
  const ApiKeys keys = fake.keys();
  const std::string url = fake.url(Venue::us) + kPath;
  for (auto _ : state) {
    std::string timestamp = format_exchange_timestamp(ctx.clock.now());
    HttpRequest request;
    request.url = url;
    request.headers = {{"OK-ACCESS-KEY", keys.api_key},
                       {"OK-ACCESS-SIGN", sign_request(timestamp, "GET", kPath, "", keys.api_secret)},
                       {"OK-ACCESS-TIMESTAMP", timestamp},
                       {"OK-ACCESS-PASSPHRASE", keys.passphrase}};
    auto reply = HttpsClient::build(std::chrono::seconds(5)).value().send(request);
    if (!reply.ok() || reply->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_SignedBalance_BareLibcurl(benchmark::State& state) {
  FakeExchange& fake = fake_with_latency(state.range(0));
  const ApiKeys keys = fake.keys();
  const std::string origin = fake.url(Venue::us);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    if (!bare_libcurl_call(origin, keys)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

BENCHMARK(BM_SignedBalance_ExchangeClient)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedBalance_HttpsClientAlone)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedBalance_BareLibcurl)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvex
