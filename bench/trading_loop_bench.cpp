// The trading loop's pass (a scan, then an exit pass; the 10 s pause left out) against
// the fake exchange program, build/korvex-fake-exchange.
//   bench_trading_loop [passes-for-overhead] [passes-for-memory] [passes-with-fill-watchers]
// Every request opens a connection of its own, and the fake ends each with its answer.
// Overhead: with 50 ms of latency on every answer, wall time of one pass divided by
// (number of the pass's sequential requests x 50 ms); 1.00 means the pass costs nothing
// beyond waiting for the exchange. Memory: resident size after pass 1,000 and after the
// last pass (10,000 by default) against the fake without latency; then the same with a
// fill-price watcher behind every buy (3,000 passes by default).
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
#include "platform/https_client.hpp"
#include "state/app_context.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

/// The fake exchange program, started with a latency and stopped at the end.
class FakeProgram {
 public:
  explicit FakeProgram(int latency_ms) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const std::string program = std::string(KORVEX_BINARY_DIR) + "/korvex-fake-exchange";
    std::vector<std::string> args = {program, "--latency-ms", std::to_string(latency_ms)};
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

  std::string url(bool us) const { return "http://127.0.0.1:" + std::to_string(us ? us_port_ : global_port_); }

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

  /// How many exchange requests (not control requests) it has seen since the last clear.
  std::size_t exchange_requests() const {
    Json all = Json::parse(control("/__fake/requests"));
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Json& r) {
      return r["target"].get<std::string>().find("/api/") != std::string::npos;
    }));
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

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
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

void overhead(int passes) {
  FakeProgram fake(50);
  script(fake);
  testing::TempDir dir;
  auto ctx = context_for(fake, dir.path());
  one_pass(*ctx);  // the first pass fills the instrument cache
  std::vector<double> ratios;
  std::vector<double> cpu;
  for (int i = 0; i < passes; ++i) {
    fake.clear();
    const double cpu_before = process_cpu_ms();
    const auto start = Clock::now();
    one_pass(*ctx);
    const double cpu_ms = process_cpu_ms() - cpu_before;
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::size_t requests = fake.exchange_requests();
    const double ratio = wall_ms / (static_cast<double>(requests) * 50.0);
    ratios.push_back(ratio);
    cpu.push_back(cpu_ms);
    std::printf("pass %d: %zu sequential requests, %.1f ms (%.1f ms of this process's CPU), ratio %.4f\n", i + 1,
                requests, wall_ms, cpu_ms, ratio);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("loop pass overhead: median ratio %.4f, best %.4f, worst %.4f (goal <= 1.02); "
              "median CPU %.1f ms a pass\n",
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), cpu[cpu.size() / 2]);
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
