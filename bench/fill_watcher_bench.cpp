// Fill-price watchers against the fake exchange program, build/korvex-fake-exchange,
// with the product's own pauses (1.5 s before each status poll).
//   bench_fill_watcher [many [latency-ms] | slow]
// many: 500 watchers of orders that never fill, started 20 ms apart (a buy every pass),
// against a fake that answers everything after latency-ms (0 by default); how long after
// the last start the last one ends (six polls and the fallback take 9 s plus the
// requests), and resident size before them and after each of three rounds.
// slow: five watchers started together whose status polls are answered after 4 s; how
// many of their 30 polls are made within 90 s (side by side, all of them in about 33 s).
// Without a word (or with any other) it runs both.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "exchange/fill_watcher.hpp"
#include "fakes/fake_program.hpp"
#include "platform/https_client.hpp"
#include "state/app_context.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// A number from /proc/self/status ("VmRSS:" in KiB, "Threads:").
long status_figure(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  }
  return -1;
}

long resident_kib() { return status_figure("VmRSS:"); }

/// The fake exchange program, scripted over its control paths.
class Fake {
 public:
  explicit Fake(int latency_ms = 0)
      : program_(KORVEX_BINARY_DIR, "korvex-fake-exchange", {"--latency-ms", std::to_string(latency_ms)}) {
    if (std::sscanf(program_.first_line().c_str(), "us_port=%d global_port=%d", &us_port_, &global_port_) != 2) {
      std::fprintf(stderr, "the fake exchange said: %s\n", program_.first_line().c_str());
      std::exit(1);
    }
  }

  std::string url(bool us) const { return "http://127.0.0.1:" + std::to_string(us ? us_port_ : global_port_); }

  /// Answers every order status request with an order that has not filled, after `delay_ms`.
  void answer_unfilled(int delay_ms) const {
    const Json unfilled{{"code", "0"}, {"msg", ""}, {"data", Json::array({Json{{"ordId", "1"}, {"avgPx", ""}}})}};
    control("/__fake/default?venue=us&path=/api/v5/trade/order",
            to_json_text(Json{{"json", unfilled}, {"delay_ms", delay_ms}}));
  }

  /// The status polls the fake has been sent since the last clear.
  long status_polls() const {
    const Json all = Json::parse(control("/__fake/requests", ""));
    return std::count_if(all.begin(), all.end(), [](const Json& r) {
      return r["target"].get<std::string>().starts_with("/api/v5/trade/order?");
    });
  }

  void clear() const { control("/__fake/clear", "{}"); }

 private:
  std::string control(const std::string& path_and_query, const std::string& body) const {
    HttpRequest request;
    request.method = body.empty() ? "GET" : "POST";
    request.url = url(true) + path_and_query;
    request.body = body;
    Outcome<HttpReply> reply = HttpsClient::build(std::chrono::seconds(10)).value().send(request);
    if (!reply.ok()) {
      std::fprintf(stderr, "control %s failed: %s\n", path_and_query.c_str(), reply.error().c_str());
      std::exit(1);
    }
    return reply->body;
  }

  testing::FakeProgram program_;
  int us_port_ = 0;
  int global_port_ = 0;
};

std::unique_ptr<AppContext> context_for(const Fake& fake, const std::filesystem::path& dir) {
  auto ctx = std::make_unique<AppContext>(dir);
  ctx->endpoints.us = fake.url(true);
  ctx->endpoints.global = fake.url(false);
  return ctx;
}

FillWatch watch_of(int i) {
  const std::string coin = "C" + std::to_string(i % 30);
  return FillWatch{ApiKeys{"fake-api-key", "fake-api-secret", "fake-passphrase"},
                   coin + "-USDT", std::to_string(i), "market", "", coin, 0};
}

void many(int latency_ms) {
  Fake fake(latency_ms);
  fake.answer_unfilled(0);
  testing::TempDir dir;
  auto ctx = context_for(fake, dir.path());
  // What a running program has done on its own thread before these watchers: signed
  // and public requests, entry prices saved (the first signed requests alone add some
  // 2 MB).
  ctx->pause_scale = 0;
  for (int i = 0; i < 30; ++i) watch_fill_price(*ctx, watch_of(i));
  ctx->pause_scale = 1;
  const long before = resident_kib();
  std::printf("many watchers, answers after %d ms: RSS before them %ld KiB\n", latency_ms, before);
  int started = 0;
  for (int round = 1; round <= 3; ++round) {
    fake.clear();
    auto due = Clock::now();
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_until(due);
      due += std::chrono::milliseconds(20);
      start_fill_watcher(*ctx, watch_of(started++));
    }
    const auto last_start = Clock::now();
    ctx->watchers.wait_idle();
    const double ended = seconds_since(last_start);
    const long after = resident_kib();
    std::printf("  round %d: the last watcher ended %.1f s after the last start; RSS %ld KiB (%+ld KiB), "
                "%ld threads, %zu KiB free in malloc's hands\n",
                round, ended, after, after - before, status_figure("Threads:"), mallinfo2().fordblks / 1024);
  }
  // Read only now: the fake's request list is large, and parsing it leaves its mark on RSS.
  std::printf("  status polls in the last round: %ld of 3000\n", fake.status_polls());
}

void slow() {
  Fake fake;
  fake.answer_unfilled(4000);
  testing::TempDir dir;
  auto ctx = context_for(fake, dir.path());
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) start_fill_watcher(*ctx, watch_of(i));
  while (ctx->watchers.running() > 0 && Clock::now() < start + std::chrono::seconds(90)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double ended = seconds_since(start);
  const bool over = ctx->watchers.running() == 0;
  const long polls = fake.status_polls();
  ctx->watchers.stop_and_wait();
  if (over) {
    std::printf("slow watchers: 5 watchers made %ld of their 30 polls; all over %.1f s after the start\n", polls, ended);
  } else {
    std::printf("slow watchers: 5 watchers made %ld of their 30 polls in 90 s; not all over then\n", polls);
  }
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // scripts/bench.sh hands every program the same arguments: any other word runs both.
  const std::string word = argc > 1 ? argv[1] : "";
  const std::string mode = word == "many" || word == "slow" ? word : "both";
  const int latency_ms = mode == "many" && argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "many" || mode == "both") korvex::many(latency_ms);
  if (mode == "slow" || mode == "both") korvex::slow();
  return 0;
}
