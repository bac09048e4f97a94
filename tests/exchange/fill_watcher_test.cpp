#include "exchange/fill_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exchange_fixture.hpp"
#include "state/entry_prices.hpp"

namespace korvex::testing {
namespace {

constexpr const char* kStatusPath = "/api/v5/trade/order";

FakeReply status(Json avg_px, std::string code = "0") {
  return FakeReply::json(Json{{"code", std::move(code)},
                              {"msg", ""},
                              {"data", Json::array({Json{{"ordId", "7"}, {"avgPx", std::move(avg_px)}}})}});
}

/// A context over a fake exchange of its own, with short pauses.
struct Bench {
  explicit Bench(FakeExchangeOptions options = {}) : fake(std::move(options)) {
    fake.point(ctx);
    ctx.pause_scale = 0.01;
  }
  TempDir dir;
  AppContext ctx{dir.path()};
  FakeExchange fake;
};

/// Holds the status polls at the fake until `size` of them are in flight at once, then
/// lets them go, and every later poll too. A poll that meets no one within 3 s (inside
/// the poll's 5 s limit) ends the holding as well. Notes the most polls ever in flight.
class PollMeeting {
 public:
  explicit PollMeeting(std::size_t size) : size_(size) {}

  /// Options for a fake exchange that this meeting gates; it must outlive the fake.
  FakeExchangeOptions options() {
    FakeExchangeOptions options;
    options.gate = [this](const RecordedRequest& request) -> std::optional<FakeReply> {
      if (request.path() == kStatusPath) meet();
      return std::nullopt;
    };
    return options;
  }

  std::size_t in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }
  std::size_t most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
  }

 private:
  void meet() {
    std::unique_lock lock(mutex_);
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    if (in_flight_ >= size_) over_ = true;
    met_.notify_all();
    met_.wait_for(lock, std::chrono::seconds(3), [&] { return over_; });
    over_ = true;
    --in_flight_;
  }

  const std::size_t size_;
  mutable std::mutex mutex_;
  std::condition_variable met_;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
  bool over_ = false;
};

/// A limit buy of `coin` whose watcher falls back to its limit price.
FillWatch limit_buy(const Bench& bench, const std::string& coin, const std::string& ord_id) {
  return FillWatch{bench.fake.keys(), coin + "-USDT", ord_id, "limit", "3000.5", coin, 0};
}

/// The order ids of the status polls, in the order they reached the fake.
std::vector<std::string> polled_orders(const Bench& bench) {
  std::vector<std::string> ids;
  for (const RecordedRequest& poll : bench.fake.requests_to(kStatusPath)) {
    ids.push_back(poll.target.substr(poll.target.find("&ordId=") + 7));
  }
  return ids;
}

TEST(FillWatcher, PollsUpToSixTimesThenFallsBack) {
  const FakeReply unfilled = status("");
  struct Case {
    const char* what;
    std::vector<FakeReply> polls;  // then `unfilled` for every further poll
    std::string ord_type, px;
    std::optional<FakeReply> ticker;  // the fake's own answer otherwise: 65000.1
    double entry;                     // the placer saved 100
    size_t status_requests;
    size_t ticker_requests;
  } cases[] = {
      {"filled at the first poll", {status("64123.4")}, "market", "", {}, 64123.4, 1, 0},
      {"nothing filled yet, then filled", {unfilled, unfilled, status("64123.4")}, "market", "", {}, 64123.4, 3, 0},
      {"an error code never fills", std::vector<FakeReply>(6, status("64123.4", "51603")), "market", "", {}, 65000.1, 6, 1},
      {"an average of 0 is no fill", std::vector<FakeReply>(6, status("0")), "market", "", {}, 65000.1, 6, 1},
      {"an average as a JSON number is no fill", std::vector<FakeReply>(6, status(64123.4)), "market", "", {}, 65000.1, 6, 1},
      {"data without an object", std::vector<FakeReply>(6, FakeReply::okx(Json::array({"64123.4"}))), "market", "", {},
       65000.1, 6, 1},
      {"an unfilled limit order saves its limit price", {}, "limit", "3000.5", {}, 3000.5, 6, 0},
      {"a limit price of 0 saves nothing", {}, "limit", "0", {}, 100, 6, 0},
      {"a limit price that is no number saves nothing", {}, "limit", "abc", {}, 100, 6, 0},
      {"failed polls are used up, then the last price",
       {FakeReply::html(), FakeReply::connection_reset(), FakeReply::empty(), FakeReply::html(502),
        FakeReply::connection_reset(), FakeReply::html()},
       "market", "", {}, 65000.1, 6, 1},
      {"no last price either keeps the placer's price", {}, "market", "", FakeReply::html(), 100, 6, 1},
      {"a last price of 0 keeps the placer's price", {}, "market", "", FakeReply::okx(Json::array({Json{{"last", "0"}}})),
       100, 6, 1},
  };
  for (const Case& c : cases) {
    Bench bench;
    set_entry_price_override(bench.ctx, "BTC", 100);
    for (const FakeReply& reply : c.polls) bench.fake.enqueue(Venue::us, kStatusPath, reply);
    bench.fake.set_default(Venue::us, kStatusPath, unfilled);
    if (c.ticker) bench.fake.enqueue(Venue::global, "/api/v5/market/ticker", *c.ticker);

    watch_fill_price(bench.ctx, FillWatch{bench.fake.keys(), "BTC-USDT", "7", c.ord_type, c.px, "BTC", 0});

    EXPECT_EQ(load_entry_prices(bench.ctx), (EntryPrices{{"BTC", c.entry}})) << c.what;
    auto polls = bench.fake.requests_to(kStatusPath);
    EXPECT_EQ(polls.size(), c.status_requests) << c.what;
    for (const RecordedRequest& poll : polls) {
      EXPECT_EQ(poll.target, "/api/v5/trade/order?instId=BTC-USDT&ordId=7") << c.what;
    }
    EXPECT_EQ(bench.fake.requests_to("/api/v5/market/ticker").size(), c.ticker_requests) << c.what;
  }
}

TEST(FillWatcherConcurrency, TheContextsEndStopsAWatcherAtItsPause) {
  auto bench = std::make_unique<Bench>();
  bench->ctx.pause_scale = 1.0;
  set_entry_price_override(bench->ctx, "BTC", 100);
  start_fill_watcher(bench->ctx, FillWatch{bench->fake.keys(), "BTC-USDT", "7", "market", "", "BTC", 0});
  EXPECT_EQ(bench->ctx.watchers.running(), 1u);
  bench->ctx.watchers.stop_and_wait();
  EXPECT_EQ(bench->ctx.watchers.running(), 0u);
  EXPECT_TRUE(bench->fake.requests().empty());
  EXPECT_EQ(load_entry_prices(bench->ctx), (EntryPrices{{"BTC", 100.0}}));
  bench.reset();
}

// Polls under way on several threads when the context ends: the end waits for each of
// them, and none of their watches goes on to another poll or a fallback.
TEST(FillWatcherConcurrency, TheContextsEndWaitsForEveryPollUnderWay) {
  PollMeeting meeting(4);  // three polls never meet a fourth: each is held 3 s
  auto bench = std::make_unique<Bench>(meeting.options());
  bench->ctx.pause_scale = 1.0;  // a next poll would come 1.5 s after the hold
  bench->fake.set_default(Venue::us, kStatusPath, status(""));
  set_entry_price_override(bench->ctx, "BTC", 100);
  for (const char* id : {"1", "2", "3"}) start_fill_watcher(bench->ctx, limit_buy(*bench, "BTC", id));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (meeting.most_in_flight() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(meeting.most_in_flight(), 3u);
  bench->ctx.watchers.stop_and_wait();
  EXPECT_EQ(meeting.in_flight(), 0u);
  EXPECT_EQ(bench->ctx.watchers.running(), 0u);
  EXPECT_EQ(bench->fake.requests_to(kStatusPath).size(), 3u);
  EXPECT_EQ(load_entry_prices(bench->ctx), (EntryPrices{{"BTC", 100.0}}));
  bench.reset();
}

TEST(FillWatcherConcurrency, WatchersOfOneCoinEachSaveTheirOwnPrice) {
  Bench bench;
  bench.fake.set_default(Venue::us, kStatusPath, FakeReply::json(Json{{"code", "0"}, {"data", Json::array()}}));
  start_fill_watcher(bench.ctx, FillWatch{bench.fake.keys(), "BTC-USDT", "1", "limit", "60000", "BTC", 0});
  start_fill_watcher(bench.ctx, FillWatch{bench.fake.keys(), "BTC-USDT", "2", "limit", "60000", "BTC", 0});
  bench.ctx.watchers.wait_idle();
  EXPECT_EQ(load_entry_prices(bench.ctx), (EntryPrices{{"BTC", 60000.0}}));
  EXPECT_EQ(bench.fake.requests_to(kStatusPath).size(), 12u);
}

// Five buys' watchers whose status answers are slow: their first polls wait at the fake
// until all five are in flight, which never happens when one poll holds up the rest.
TEST(FillWatcherConcurrency, SlowPollsOfWatchersDueTogetherRunSideBySide) {
  PollMeeting meeting(5);
  Bench bench(meeting.options());
  bench.fake.set_default(Venue::us, kStatusPath, status(""));
  const std::vector<std::string> coins = {"A", "B", "C", "D", "E"};
  for (std::size_t i = 0; i < coins.size(); ++i) {
    start_fill_watcher(bench.ctx, limit_buy(bench, coins[i], std::to_string(i + 1)));
  }
  bench.ctx.watchers.wait_idle();

  EXPECT_EQ(meeting.most_in_flight(), 5u);
  const std::vector<std::string> polled = polled_orders(bench);
  for (const char* id : {"1", "2", "3", "4", "5"}) EXPECT_EQ(std::count(polled.begin(), polled.end(), id), 6) << id;
  EntryPrices fallbacks;
  for (const std::string& coin : coins) fallbacks[coin] = 3000.5;
  EXPECT_EQ(load_entry_prices(bench.ctx), fallbacks);
}

// More watchers due together than there are threads: polls run side by side up to the
// limit, never beyond it, and the rest wait their turn rather than being dropped.
TEST(FillWatcherConcurrency, WatchersBeyondTheThreadLimitWaitTheirTurn) {
  const std::size_t limit = kFillWatcherThreads;
  PollMeeting meeting(limit);
  Bench bench(meeting.options());
  bench.fake.set_default(Venue::us, kStatusPath, status(""));
  const std::size_t watches = limit + 4;
  for (std::size_t i = 1; i <= watches; ++i) start_fill_watcher(bench.ctx, limit_buy(bench, "BTC", std::to_string(i)));
  bench.ctx.watchers.wait_idle();

  EXPECT_EQ(meeting.most_in_flight(), limit);
  const std::vector<std::string> polled = polled_orders(bench);
  ASSERT_EQ(polled.size(), watches * 6);
  // The first polls are those of the watches that fell due first.
  const std::set<std::string> first(polled.begin(), polled.begin() + static_cast<std::ptrdiff_t>(limit));
  std::set<std::string> due_first;
  for (std::size_t i = 1; i <= limit; ++i) due_first.insert(std::to_string(i));
  EXPECT_EQ(first, due_first);
  EXPECT_EQ(load_entry_prices(bench.ctx), (EntryPrices{{"BTC", 3000.5}}));
}

// Watches waiting for their first poll share one thread: a thread per watch would each
// leave its allocator arena behind, and the process's memory grew with every buy.
TEST(FillWatcherConcurrency, WatchersWaitingForTheirPollShareOneThread) {
  const auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
  };
  Bench bench;
  bench.ctx.pause_scale = 1.0;  // every watch is still waiting for its first poll
  const auto before = threads();
  for (const char* id : {"1", "2", "3", "4", "5", "6"}) {
    start_fill_watcher(bench.ctx, FillWatch{bench.fake.keys(), "BTC-USDT", id, "market", "", "BTC", 0});
  }
  EXPECT_EQ(bench.ctx.watchers.running(), 6u);
  EXPECT_LE(threads(), before + 1);
  bench.ctx.watchers.stop_and_wait();
  EXPECT_EQ(bench.ctx.watchers.running(), 0u);
}

}  // namespace
}  // namespace korvex::testing
