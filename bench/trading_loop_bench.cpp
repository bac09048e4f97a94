// The trading loop's pass (a scan, then an exit pass; the 10 s pause left out) against
// the fake exchange program, build/korvex-fake-exchange.
//   bench_trading_loop [passes-for-overhead] [passes-for-memory] [passes-with-fill-watchers]
// Overhead: the pass over a link of 50 ms round trip (round_trip_link.hpp: a new
// connection costs a round trip before its request can leave, the request one more, a
// TLS handshake one more on its own), plain and over TLS (a TLS front with a test CA).
// Every request of ours opens a connection of its own, so a request costs 2 round trips
// plain and 3 over TLS at the least. The pass's wall time is given against (number of
// its sequential requests x round trip), against that least (1.00: the pass costs
// nothing beyond its connections' round trips), and beside the same requests sent again
// on a connection libcurl keeps (a yardstick only: our client never keeps one). Memory:
// resident size after pass 1,000 and after the last pass (10,000 by default) against
// the fake without latency; then the same with a fill-price watcher behind every buy
// (3,000 passes by default).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "engine/exits.hpp"
#include "engine/scan_cycle.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/https_client.hpp"
#include "round_trip_link.hpp"
#include "state/app_context.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

/// The fake exchange program, started with a latency and stopped at the end; with
/// `keep_alive` it serves further requests on a connection as the exchange does.
class FakeProgram {
 public:
  explicit FakeProgram(int latency_ms, bool keep_alive = false) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const std::string program = std::string(KORVEX_BINARY_DIR) + "/korvex-fake-exchange";
    std::vector<std::string> args = {program, "--latency-ms", std::to_string(latency_ms)};
    if (keep_alive) args.push_back("--keep-alive");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    if (std::sscanf(line.c_str(), "us_port=%d global_port=%d", &us_port_, &global_port_) != 2) {
      std::fprintf(stderr, "the fake exchange said: %s\n", line.c_str());
      std::exit(1);
    }
  }
  ~FakeProgram() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port(bool us) const { return us ? us_port_ : global_port_; }
  std::string url(bool us) const { return "http://127.0.0.1:" + std::to_string(port(us)); }

  /// POSTs a control request to the US listener; answers the reply body.
  std::string control(const std::string& path_and_query, const std::string& body = "") const {
    HttpRequest request;
    request.method = body.empty() && path_and_query == "/__fake/requests" ? "GET" : "POST";
    request.url = url(true) + path_and_query;
    request.body = body;
    Outcome<HttpsClient> client = HttpsClient::build(std::chrono::seconds(10));
    if (!client.ok()) std::abort();
    Outcome<HttpReply> reply = client->send(request);
    if (!reply.ok()) {
      std::fprintf(stderr, "control %s failed: %s\n", path_and_query.c_str(), reply.error().c_str());
      std::exit(1);
    }
    return reply->body;
  }

  void set_default(const char* venue, const std::string& path, const Json& reply) const {
    control(std::string("/__fake/default?venue=") + venue + "&path=" + path, to_json_text(Json{{"json", reply}}));
  }

  /// The exchange requests (not control requests) it has seen since the last clear, in order.
  Json exchange_log() const {
    Json requests = Json::array();
    for (Json& r : Json::parse(control("/__fake/requests"))) {
      if (r["target"].get<std::string>().find("/api/") != std::string::npos) requests.push_back(std::move(r));
    }
    return requests;
  }
  void clear() const { control("/__fake/clear", "{}"); }

 private:
  pid_t pid_ = -1;
  int us_port_ = 0;
  int global_port_ = 0;
};

Json okx(Json data) { return Json{{"code", "0"}, {"msg", ""}, {"data", std::move(data)}}; }

Json row(const std::string& ccy, const std::string& avail, const std::string& eq_usd, const std::string& avg_px) {
  return Json{{"ccy", ccy}, {"availBal", avail}, {"cashBal", avail}, {"eqUsd", eq_usd}, {"avgPx", avg_px}};
}

/// An account with cash and two coins, a universe of 30 rows of which a few qualify,
/// orders accepted without an order id (no fill watcher).
void script(const FakeProgram& fake) {
  fake.set_default("us", "/api/v5/account/balance",
                   okx(Json::array({Json{{"details", Json::array({row("USDT", "1000", "1000", ""),
                                                                 row("BTC", "0.01", "600", "60000"),
                                                                 row("ETH", "0.1", "300", "3000")})}}})));
  Json tickers = Json::array();
  for (int i = 0; i < 30; ++i) {
    const double open = 100;
    const double last = open * (1 + (i % 7 - 2) / 100.0);
    tickers.push_back(Json{{"instId", "C" + std::to_string(i) + "-USDT"},
                           {"last", std::to_string(last)},
                           {"open24h", "100"},
                           {"vol24h", std::to_string(60000 + i * 1000)}});
  }
  fake.set_default("global", "/api/v5/market/tickers", okx(tickers));
  fake.set_default("us", "/api/v5/trade/order", okx(Json::array({Json{{"clOrdId", ""}, {"sCode", "0"}, {"sMsg", ""}}})));
}

std::unique_ptr<AppContext> context_for(const FakeProgram& fake, const std::filesystem::path& dir) {
  auto ctx = std::make_unique<AppContext>(dir);
  ctx->endpoints.us = fake.url(true);
  ctx->endpoints.global = fake.url(false);
  ctx->pause_scale = 0;
  if (!save_api_keys(*ctx, ApiKeys{"fake-api-key", "fake-api-secret", "fake-passphrase"}).ok()) std::abort();
  return ctx;
}

void one_pass(AppContext& ctx) {
  (void)run_scan_cycle(ctx);
  (void)manage_positions(ctx);
}

/// CPU time of the calling thread: the links and TLS fronts run in this process too.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

/// Sends the recorded requests again, in their order and byte for byte in what the fake
/// checks (target, signed headers, body), on one libcurl handle, which keeps a connection
/// to each origin from call to call. Answers the wall time in milliseconds.
double replay_on_kept_connections(CURL* easy, const Json& log, const std::string& us, const std::string& global,
                                  const std::string& ca_file) {
  const auto start = Clock::now();
  for (const Json& r : log) {
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const Json& h : r["headers"]) {
      const std::string name = h[0].get<std::string>();
      if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
      headers = curl_slist_append(headers, (name + ": " + h[1].get<std::string>()).c_str());
    }
    const std::string url = (r["venue"] == "us" ? us : global) + r["target"].get<std::string>();
    const std::string body = r["body"].get<std::string>();
    std::string reply;
    curl_easy_reset(easy);  // the connections stay in the handle's cache
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (r["method"] == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || status != 200) {
      std::fprintf(stderr, "libcurl's %s failed: %s, status %ld\n", url.c_str(), curl_easy_strerror(code), status);
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr auto kRoundTrip = std::chrono::milliseconds(50);

/// The two origins of the fake as a client far away sees them: a link of 50 ms round
/// trip to each, over TLS through a front of its own when asked.
struct FarOrigins {
  FarOrigins(const FakeProgram& fake, testing::TestCa* ca) {
    for (bool us : {true, false}) {
      int port = fake.port(us);
      if (ca) port = fronts.emplace_back(std::make_unique<testing::TlsFront>(ca->issue({}), port))->port();
      links.push_back(std::make_unique<bench::RoundTripLink>(port, kRoundTrip));
    }
  }
  std::string url(bool us, bool tls) const { return links[us ? 0 : 1]->url(tls ? "https" : "http"); }
  int connections() const { return links[0]->connections() + links[1]->connections(); }
  /// How late the links handed bytes on, in all so far, in milliseconds.
  double lateness_ms() const {
    return std::chrono::duration<double, std::milli>(links[0]->lateness() + links[1]->lateness()).count();
  }

  std::vector<std::unique_ptr<testing::TlsFront>> fronts;
  std::vector<std::unique_ptr<bench::RoundTripLink>> links;
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure_overhead(int passes) {
  FakeProgram fake(0, /*keep_alive=*/true);  // our client closes its own connections
  script(fake);
  testing::TempDir dir;
  testing::TestCa ca("korvex bench CA", dir.path());
  // Our client trusts the system's store, which SSL_CERT_FILE names.
  ::setenv("SSL_CERT_FILE", ca.cert_file().c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const double rtt_ms = std::chrono::duration<double, std::milli>(kRoundTrip).count();
  for (bool tls : {false, true}) {
    const char* scheme = tls ? "TLS" : "plain";
    const double least_trips = tls ? 3 : 2;
    FarOrigins far(fake, tls ? &ca : nullptr);
    testing::TempDir home;
    auto ctx = context_for(fake, home.path());
    ctx->endpoints.us = far.url(true, tls);
    ctx->endpoints.global = far.url(false, tls);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> kept(curl_easy_init(), &curl_easy_cleanup);
    one_pass(*ctx);  // the first pass fills the instrument cache
    std::vector<double> per_request, per_limit, punctual, kept_per_request, cpu;
    for (int i = 0; i < passes; ++i) {
      fake.clear();
      const int connections_before = far.connections();
      const double late_before = far.lateness_ms();
      const double cpu_before = thread_cpu_ms();
      const auto start = Clock::now();
      one_pass(*ctx);
      const double cpu_ms = thread_cpu_ms() - cpu_before;
      const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const double late_ms = far.lateness_ms() - late_before;
      const int connections = far.connections() - connections_before;
      const Json log = fake.exchange_log();
      const double requests = static_cast<double>(log.size());
      const double kept_late_before = far.lateness_ms();
      const double kept_ms =
          replay_on_kept_connections(kept.get(), log, far.url(true, tls), far.url(false, tls), ca.cert_file().string());
      const double kept_late_ms = far.lateness_ms() - kept_late_before;
      per_request.push_back(wall_ms / (requests * rtt_ms));
      per_limit.push_back(wall_ms / (requests * least_trips * rtt_ms));
      punctual.push_back((wall_ms - late_ms) / (requests * least_trips * rtt_ms));
      kept_per_request.push_back(kept_ms / (requests * rtt_ms));
      cpu.push_back(cpu_ms);
      std::printf("%s pass %d: %zu sequential requests on %d connections, %.1f ms (%.1f ms of CPU; the link late by "
                  "%.1f ms): %.4f x requests x round trip, %.4f x the least; kept-alive libcurl %.1f ms (the link late "
                  "by %.1f ms), %.4f x requests x round trip\n",
                  scheme, i + 1, log.size(), connections, wall_ms, cpu_ms, late_ms, per_request.back(), per_limit.back(),
                  kept_ms, kept_late_ms, kept_per_request.back());
    }
    std::printf("loop pass, %s, %.0f ms round trip: median %.4f x (requests x round trip); %.4f x the least for a "
                "connection a request (%.0f round trips a request; best %.4f, worst %.4f; goal <= 1.02), %.4f without "
                "the link's own lateness; the same requests on kept connections (libcurl) %.4f x (requests x round "
                "trip); median CPU %.1f ms a pass\n",
                scheme, rtt_ms, median_of(per_request), median_of(per_limit), least_trips,
                *std::min_element(per_limit.begin(), per_limit.end()),
                *std::max_element(per_limit.begin(), per_limit.end()), median_of(punctual), median_of(kept_per_request),
                median_of(cpu));
  }
  curl_global_cleanup();
}

/// In a child process of its own, so that what the TLS fronts, the links and libcurl
/// leave behind does not count in the resident sizes measured after it.
void overhead(int passes) {
  if (passes <= 0) return;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    measure_overhead(passes);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
}

void memory(int passes) {
  FakeProgram fake(0);
  script(fake);
  testing::TempDir dir;
  auto ctx = context_for(fake, dir.path());
  long at_1000 = -1;
  const auto start = Clock::now();
  for (int i = 1; i <= passes; ++i) {
    one_pass(*ctx);
    if (i % 1000 == 0) {
      std::printf("  pass %d: RSS %ld KiB, %.1f s\n", i, resident_kib(),
                  std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (i % 500 == 0) fake.clear();  // the fake's own request log stays small
    if (i == 1000) at_1000 = resident_kib();
  }
  const long at_end = resident_kib();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("memory: RSS after pass 1000: %ld KiB, after pass %d: %ld KiB, difference %ld KiB (goal < 1024); "
              "%.1f s in all\n",
              at_1000, passes, at_end, at_end - at_1000, seconds);
}

/// The same passes with order ids in the order replies, so that every accepted buy
/// starts a fill-price watcher that waits its real 1.5 s before its status poll finds
/// the order filled; a pass every 20 ms keeps a few hundred watchers under way. Resident
/// size after 1,000 passes without watchers, once the first `passes` / 3 passes with
/// watchers are over and their watchers have ended, and the highest and last figures of
/// the remaining passes (read every 500 passes once the watchers have ended).
void watcher_memory(int passes) {
  FakeProgram fake(0);
  script(fake);
  testing::TempDir dir;
  auto ctx = context_for(fake, dir.path());
  for (int i = 1; i <= 1000; ++i) {
    one_pass(*ctx);
    if (i % 500 == 0) fake.clear();
  }
  const long before = resident_kib();

  const Json filled = okx(Json::array({Json{{"ordId", "1"}, {"clOrdId", ""}, {"sCode", "0"}, {"sMsg", ""},
                                            {"instId", "C0-USDT"}, {"avgPx", "100"}}}));
  fake.set_default("us", "/api/v5/trade/order", filled);
  ctx->pause_scale = 1;
  const auto paced_pass = [&] {
    const auto due = Clock::now() + std::chrono::milliseconds(20);
    one_pass(*ctx);
    std::this_thread::sleep_until(due);
  };
  const int first = std::max(1, passes / 3);
  for (int i = 1; i <= first; ++i) {
    paced_pass();
    if (i % 500 == 0) fake.clear();
  }
  ctx->watchers.wait_idle();
  const long after = resident_kib();

  long highest = after;
  long last = after;
  for (int i = first + 1; i <= passes; ++i) {
    paced_pass();
    if (i % 500 == 0) {
      fake.clear();
      ctx->watchers.wait_idle();
      last = resident_kib();
      highest = std::max(highest, last);
      std::printf("  pass %d with watchers: RSS %ld KiB\n", i, last);
    }
  }
  std::printf("fill watchers: RSS before them %ld KiB, after %d passes with them %ld KiB, settled over %d passes "
              "%ld KiB (highest %ld KiB); goal within 2048 KiB of before\n",
              before, first, after, passes - first, last, highest);
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int overhead_passes = argc > 1 ? std::atoi(argv[1]) : 9;
  const int memory_passes = argc > 2 ? std::atoi(argv[2]) : 10000;
  korvex::overhead(overhead_passes);
  const int watcher_passes = argc > 3 ? std::atoi(argv[3]) : 3000;
  if (memory_passes >= 1000) korvex::memory(memory_passes);
  if (watcher_passes > 0) korvex::watcher_memory(watcher_passes);
  return 0;
}
