// Every trading path at once against an account whose balances follow the orders it
// fills, with answers after random delays and orders whose answers get lost: per coin,
// no buy while it is held, no sale above its balance, never more than maxOpen coins, a
// line for every skip, and no claim left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "common/text.hpp"
#include "engine/bot_control.hpp"
#include "engine/portfolio_ops.hpp"
#include "exchange/order_placer.hpp"
#include "fakes/fake_exchange.hpp"
#include "state/key_commands.hpp"
#include "state/process_state.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

constexpr double kPrice = 10;
constexpr std::size_t kMaxOpen = 3;
/// What a manual sale sells; only such sales may find too little left (nothing told
/// them the balance).
constexpr const char* kManualSize = "0.5";
const char* const kCoins[] = {"AAA", "BBB", "CCC", "DDD", "EEE", "FFF"};

/// The account: USDT and coin holdings, every coin priced at 10 and every buy costing
/// 5 % above it (so the exits and the force-exit sell what the scans buy). Answers the
/// balance, the prices, the market and the orders; each answer leaves after a random
/// delay, and every 7th order is filled but its answer lost. Notes what breaks a rule.
class FilledAccount {
 public:
  explicit FilledAccount(unsigned seed) : random_(seed) {
    coins_["AAA"] = {10, 10.5};
    coins_["BBB"] = {10, 10.5};
  }

  std::optional<FakeReply> answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    std::optional<FakeReply> reply = reply_to(r);
    if (reply) reply->delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 15)(random_));
    return reply;
  }

  std::vector<std::string> broken_rules() {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  /// Buy requests of scans (rotation's are of 5 USDT), filled or not.
  int scan_buys() {
    std::lock_guard lock(mutex_);
    return scan_buys_;
  }
  int orders() {
    std::lock_guard lock(mutex_);
    return orders_;
  }

 private:
  struct Holding {
    double avail = 0;
    double cost = 0;
  };

  static std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.12g", value);
    return text;
  }

  bool held(const std::string& coin) const {
    auto it = coins_.find(coin);
    return it != coins_.end() && it->second.avail * kPrice >= 1;
  }

  std::size_t held_count() const {
    return static_cast<std::size_t>(
        std::count_if(coins_.begin(), coins_.end(), [](const auto& c) { return c.second.avail * kPrice >= 1; }));
  }

  std::optional<FakeReply> reply_to(const RecordedRequest& r) {
    const std::string path = r.path();
    if (path == "/api/v5/account/balance") return balance();
    if (path == "/api/v5/market/ticker") {
      // Now and then no price: the paths fall back to the balance's value.
      if (++tickers_ % 9 == 0) return FakeReply::html(502);
      const std::string query = r.path_and_query();
      const std::string inst_id = query.substr(query.find("instId=") + 7);
      return FakeReply::okx(Json::array({Json{{"instId", inst_id}, {"last", number(kPrice)}}}));
    }
    if (path == "/api/v5/market/tickers") {
      Json rows = Json::array();
      for (const char* coin : kCoins) {
        rows.push_back(Json{{"instId", std::string(coin) + "-USDT"}, {"last", "10"}, {"open24h", "9.5"},
                            {"vol24h", "100000"}});
      }
      return FakeReply::okx(rows);
    }
    if (path == "/api/v5/trade/order" && r.method == "POST") return order(Json::parse(r.body));
    return std::nullopt;
  }

  FakeReply balance() const {
    Json rows = Json::array({Json{{"ccy", "USDT"}, {"availBal", number(usdt_)}, {"cashBal", number(usdt_)},
                                  {"eqUsd", number(usdt_)}, {"avgPx", ""}}});
    for (const auto& [coin, h] : coins_) {
      rows.push_back(Json{{"ccy", coin}, {"availBal", number(h.avail)}, {"cashBal", number(h.avail)},
                          {"eqUsd", number(h.avail * kPrice)}, {"avgPx", number(h.cost)}});
    }
    return FakeReply::okx(Json::array({Json{{"details", rows}}}));
  }

  static FakeReply refused(const std::string& reason) {
    return FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sCode", "51008"}, {"sMsg", reason}}})}});
  }

  FakeReply order(const Json& body) {
    const std::string side = body.at("side").get<std::string>();
    const std::string inst_id = body.at("instId").get<std::string>();
    const std::string sz = body.at("sz").get<std::string>();
    const std::string coin = inst_id.substr(0, inst_id.find("-USDT"));
    const double amount = std::stod(sz);
    ++orders_;
    if (side == "buy") {
      if (sz != "5") ++scan_buys_;
      if (amount > usdt_) return refused("Insufficient USDT balance");
      if (held(coin)) broken_.push_back("bought while held: " + inst_id + " sz=" + sz);
      usdt_ -= amount;
      Holding& h = coins_[coin];
      h.avail += amount / kPrice;
      h.cost = kPrice * 1.05;
      if (held_count() > kMaxOpen) broken_.push_back("more than maxOpen held after buying " + inst_id);
    } else {
      auto it = coins_.find(coin);
      const double avail = it == coins_.end() ? 0 : it->second.avail;
      if (amount > avail + 1e-6) {
        if (sz != kManualSize) broken_.push_back("sold above the balance: " + inst_id + " sz=" + sz);
        return refused("Insufficient balance");
      }
      usdt_ += amount * kPrice;
      it->second.avail -= amount;
      if (it->second.avail < 1e-9) coins_.erase(it);
    }
    if (orders_ % 7 == 0) return FakeReply::connection_reset();
    return FakeReply::okx(Json::array({Json{{"clOrdId", ""}, {"sCode", "0"}, {"sMsg", ""}}}));
  }

  std::mutex mutex_;
  std::mt19937 random_;
  double usdt_ = 1000;
  std::map<std::string, Holding> coins_;
  int tickers_ = 0;
  int orders_ = 0;
  int scan_buys_ = 0;
  std::vector<std::string> broken_;
};

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::string_view(line).substr(11).starts_with(start);
  }));
}

// The lines of a whole-portfolio answer after its "...: " head. The unknown outcome's
// own "; " does not end a line.
std::vector<std::string> answer_lines(std::string answer) {
  const std::string own = "gone through; check";
  for (std::size_t at = answer.find(own); at != std::string::npos; at = answer.find(own, at)) {
    answer.replace(at, own.size(), "gone through, check");
  }
  std::vector<std::string> lines;
  std::size_t start = answer.find(": ");
  if (start == std::string::npos) return lines;
  start += 2;
  while (true) {
    std::size_t end = answer.find("; ", start);
    lines.push_back(answer.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

TEST(OverlapStressConcurrency, EveryPathAtOnceKeepsEachCoinsRules) {
  for (unsigned seed : {101u, 202u, 303u}) {
    SCOPED_TRACE(seed);
    TempDir dir;
    AppContext ctx(dir.path());
    FilledAccount account(seed);
    FakeExchangeOptions options;
    options.gate = [&](const RecordedRequest& r) { return account.answer(r); };
    FakeExchange fake(options);
    fake.point(ctx);
    // The agent's scans never ask the AI service; nothing may leave the machine anyway.
    ctx.endpoints.ai = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
    ctx.pause_scale = 0.01;
    // Every line of the round stays, so that each signal can be matched with its end.
    ctx.bot_log.with([](BoundedList<std::string>& log) { log = BoundedList<std::string>(1000000); });
    ASSERT_TRUE(save_api_keys(ctx, fake.keys()).ok());
    ctx.open_settings().value()->set(
        "strategy_settings", Json(to_json_text(Json{{"maxOpen", kMaxOpen}, {"fundingSources", {"CONVERT"}}})));

    std::mutex answers_mutex;
    std::vector<std::pair<std::string, std::string>> answers;  // who, answer or failure
    auto repeat = [&](const char* who, int times, std::function<Outcome<std::string>()> run) {
      return std::thread([&answers_mutex, &answers, who, times, run] {
        for (int i = 0; i < times; ++i) {
          Outcome<std::string> r = run();
          std::lock_guard lock(answers_mutex);
          answers.emplace_back(who, r.ok() ? r.value() : r.error());
        }
      });
    };
    ASSERT_TRUE(start_bot(ctx).ok());
    std::vector<std::thread> paths;
    paths.push_back(repeat("run once", 3, [&] { return run_once(ctx); }));
    paths.push_back(repeat("panic sell", 3, [&] { return panic_sell(ctx); }));
    paths.push_back(repeat("force-exit", 3, [&] { return force_exit_losers(ctx, 1); }));
    paths.push_back(repeat("rotation", 2, [&] { return rotate_strongest(ctx); }));
    paths.push_back(repeat("agent", 4, [&, turn = 0]() mutable {
      return agent_execute(ctx, turn++ % 2 == 0 ? "sell BBB-USDT 0.5" : "hello");
    }));
    paths.push_back(repeat("manual", 4, [&] { return place_order(ctx, "sell", "AAA-USDT", kManualSize); }));
    for (std::thread& path : paths) path.join();
    (void)stop_bot(ctx);
    ctx.bot_loop.wait_idle();

    EXPECT_EQ(account.broken_rules(), std::vector<std::string>{});
    EXPECT_TRUE(ctx.coins_in_trade.with([](auto& coins) { return coins.empty(); }));

    // Every signalled candidate of a scan ends in a skip line, a cancelled line or an order.
    const std::vector<std::string> log = get_bot_log(ctx).value();
    EXPECT_EQ(count_starting(log, "⚡ SIGNAL: "),
              count_starting(log, "⏭️ SKIP ") + count_starting(log, "❌ CANCELLED ") +
                  static_cast<std::size_t>(account.scan_buys()));

    // Whole-portfolio answers: a line per holding or pick, each an order, a skip that says
    // why, an order whose outcome is unknown or a buy without the cash; never a sale
    // refused for lack of the coin.
    bool unknown_seen = false;
    for (const auto& [who, answer] : answers) {
      if (who == "manual" || who == "agent" || who == "run once") continue;
      for (const std::string& line : answer_lines(answer)) {
        const bool unknown = line.ends_with("the order may have gone through, check the exchange");
        unknown_seen = unknown_seen || unknown;
        const bool no_cash_left = line.ends_with("Insufficient USDT balance");  // a rotation's buy
        EXPECT_TRUE(line.starts_with("Order ") || line.find(": Skipped: ") != std::string::npos || unknown ||
                    no_cash_left || line == "nothing qualified")
            << who << ": " << answer;
      }
    }
    std::lock_guard lock(answers_mutex);
    for (const auto& [who, answer] : answers) {
      unknown_seen = unknown_seen || answer.find("the order may have gone through") != std::string::npos;
    }
    for (const std::string& line : log) {
      unknown_seen = unknown_seen || line.find("the order may have gone through") != std::string::npos;
    }
    // Some orders' answers were lost, so the claims above also survived errors.
    EXPECT_GE(account.orders(), 7);
    EXPECT_TRUE(unknown_seen);
  }
}

}  // namespace
}  // namespace korvex::testing
