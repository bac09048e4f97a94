// One signed balance call four ways, against one fake exchange in this process: through
// our exchange client (fetch_balances), through our HTTP layer alone (no decoding), by a
// bare libcurl program with a fresh handle per call (a connection of its own, as ours),
// and by libcurl keeping one handle and so its connection (a yardstick only: our client
// never keeps one). Each over plain HTTP and over TLS (a TLS front with a test CA), at a
// round trip of 0 (loopback alone), 1 and 20 ms (a link that charges a new connection one
// round trip and every exchange one more, TLS's handshake included).
//   bench_signed_balance [rounds]
// The rows run interleaved: every round takes them in a new random order, each for a
// slice of about 200 ms, so that a busy moment of the machine falls on all of them alike;
// the figure of a row is the median of its rounds. The program holds itself, the fake's,
// the front's and the links' threads to one core (the last that it may use: taskset -c
// picks it), so that a call's handoffs between them do not depend on where the scheduler
// puts each thread.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "exchange/balances.hpp"
#include "exchange/request_frame.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/https_client.hpp"
#include "round_trip_link.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

using Steady = std::chrono::steady_clock;
using testing::FakeExchange;
using testing::FakeExchangeOptions;
using testing::Venue;

const std::string kPath = "/api/v5/account/balance";

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

/// The four signed headers, as the least a libcurl program does for the request.
curl_slist* signed_headers(const ApiKeys& keys) {
  std::string timestamp = format_exchange_timestamp(std::chrono::system_clock::now());
  std::string prehash = timestamp + "GET" + kPath;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), keys.api_secret.data(), static_cast<int>(keys.api_secret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), digest, &len);
  unsigned char sign[64];
  EVP_EncodeBlock(sign, digest, static_cast<int>(len));
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("OK-ACCESS-KEY: " + keys.api_key).c_str());
  headers = curl_slist_append(headers, ("OK-ACCESS-SIGN: " + std::string(reinterpret_cast<char*>(sign))).c_str());
  headers = curl_slist_append(headers, ("OK-ACCESS-TIMESTAMP: " + timestamp).c_str());
  headers = curl_slist_append(headers, ("OK-ACCESS-PASSPHRASE: " + keys.passphrase).c_str());
  return headers;
}

/// Sign, send, keep the body, on `easy` (a fresh handle, or one kept from call to call).
bool libcurl_call(CURL* easy, const std::string& url, const ApiKeys& keys, const std::string& ca_file) {
  curl_slist* headers = signed_headers(keys);
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return code == CURLE_OK && status == 200 && !body.empty();
}

/// One way of reaching the fake: plain or TLS, direct or over a link of some round trip.
struct Path {
  std::string name;
  std::string origin;
  std::chrono::microseconds round_trip{0};
  std::unique_ptr<bench::RoundTripLink> link;
};

struct Row {
  Row(std::string client_name, const Path* on, std::function<bool()> one_call)
      : client(std::move(client_name)), path(on), call(std::move(one_call)) {}

  std::string client;
  const Path* path;
  std::function<bool()> call;
  std::vector<double> slice_means_us;
  /// How late the link handed bytes on, a call, in each slice.
  std::vector<double> slice_lateness_us;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  using namespace korvex;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 9;
  // Before any thread starts: they all inherit it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int core = -1;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) core = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) core = -1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  testing::TempDir dir;
  testing::TestCa ca("korvex bench CA", dir.path());
  // Our client trusts the system's store, which SSL_CERT_FILE names.
  ::setenv("SSL_CERT_FILE", ca.cert_file().c_str(), 1);
  const std::string ca_file = ca.cert_file().string();
  FakeExchangeOptions options;
  options.keep_alive = true;  // as the exchange does; our client closes its own
  FakeExchange fake(options);
  testing::TlsFront front(ca.issue({}), fake.port(Venue::us));
  const ApiKeys keys = fake.keys();

  std::vector<std::unique_ptr<Path>> paths;
  for (int ms : {0, 1, 20}) {
    for (bool tls : {false, true}) {
      auto path = std::make_unique<Path>();
      path->round_trip = std::chrono::milliseconds(ms);
      path->name = std::string(tls ? "TLS" : "plain") + ", " + std::to_string(ms) + " ms";
      const int upstream = tls ? front.port() : fake.port(Venue::us);
      if (ms > 0) path->link = std::make_unique<bench::RoundTripLink>(upstream, path->round_trip);
      path->origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" +
                     std::to_string(path->link ? path->link->port() : upstream);
      paths.push_back(std::move(path));
    }
  }

  std::vector<std::unique_ptr<AppContext>> contexts;
  std::vector<std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>> kept;
  std::vector<Row> rows;
  for (const auto& path : paths) {
    const Path* p = path.get();
    const std::string url = p->origin + kPath;
    auto& ctx = *contexts.emplace_back(std::make_unique<AppContext>());
    ctx.endpoints.us = p->origin;
    ctx.endpoints.global = p->origin;
    rows.emplace_back("our exchange client", p, [&ctx, &keys] {
                      auto balances = fetch_balances(ctx, keys);
                      return balances.ok() && balances->size() == 2;
                    });
    rows.emplace_back("our HTTP layer alone", p, [&ctx, &keys, url] {
                      std::string timestamp = format_exchange_timestamp(ctx.clock.now());
                      HttpRequest request;
                      request.url = url;
                      request.headers = {{"OK-ACCESS-KEY", keys.api_key},
                                         {"OK-ACCESS-SIGN", sign_request(timestamp, "GET", kPath, "", keys.api_secret)},
                                         {"OK-ACCESS-TIMESTAMP", timestamp},
                                         {"OK-ACCESS-PASSPHRASE", keys.passphrase}};
                      auto reply = HttpsClient::build(std::chrono::seconds(5)).value().send(request);
                      return reply.ok() && reply->status == 200;
                    });
    rows.emplace_back("libcurl, fresh handle", p, [&keys, &ca_file, url] {
                      CURL* easy = curl_easy_init();
                      const bool ok = libcurl_call(easy, url, keys, ca_file);
                      curl_easy_cleanup(easy);
                      return ok;
                    });
    CURL* easy = kept.emplace_back(curl_easy_init(), &curl_easy_cleanup).get();
    rows.emplace_back("libcurl, kept-alive handle", p,
                    [easy, &keys, &ca_file, url] { return libcurl_call(easy, url, keys, ca_file); });
  }

  auto run_slice = [](Row& row) {
    const auto late_before = row.path->link ? row.path->link->lateness() : std::chrono::microseconds(0);
    int calls = 0;
    const auto start = Steady::now();
    Steady::duration spent{};
    while (calls < 3 || spent < std::chrono::milliseconds(200)) {
      if (!row.call()) {
        std::fprintf(stderr, "%s, %s: the call failed\n", row.client.c_str(), row.path->name.c_str());
        std::exit(1);
      }
      ++calls;
      spent = Steady::now() - start;
    }
    row.slice_means_us.push_back(std::chrono::duration<double, std::micro>(spent).count() / calls);
    const auto late = row.path->link ? row.path->link->lateness() - late_before : std::chrono::microseconds(0);
    row.slice_lateness_us.push_back(static_cast<double>(late.count()) / calls);
  };
  for (Row& row : rows) row.call();  // warm: the first TLS call loads the trust store
  std::vector<Row*> order;
  for (Row& row : rows) order.push_back(&row);
  std::mt19937 shuffle(29);
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (Row* row : order) run_slice(*row);
  }

  std::printf("one signed balance call, all on core %d; median of %d interleaved slices of >= 200 ms; round trips a\n"
              "call leave out how late the link itself handed bytes on\n",
              core, rounds);
  std::printf("%-14s %-27s %12s %12s %12s %12s %12s\n", "path", "client", "us per call", "fastest", "slowest",
              "/ fresh curl", "round trips");
  for (std::size_t first = 0; first < rows.size(); first += 4) {
    const double fresh = median(rows[first + 2].slice_means_us);
    for (std::size_t i = first; i < first + 4; ++i) {
      const Row& row = rows[i];
      const double us = median(row.slice_means_us);
      const double rtt_us = static_cast<double>(row.path->round_trip.count());
      char trips[32] = "";
      if (rtt_us > 0) std::snprintf(trips, sizeof trips, "%.2f", (us - median(row.slice_lateness_us)) / rtt_us);
      const auto [fastest, slowest] = std::minmax_element(row.slice_means_us.begin(), row.slice_means_us.end());
      std::printf("%-14s %-27s %12.1f %12.1f %12.1f %12.2f %12s\n", row.path->name.c_str(), row.client.c_str(), us,
                  *fastest, *slowest, us / fresh, trips);
    }
  }
  kept.clear();
  curl_global_cleanup();
  return 0;
}
