#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "exchange/request_frame.hpp"
#include "exchange_fixture.hpp"
#include "state/bot_purchased.hpp"
#include "state/entry_prices.hpp"
#include "state/process_state.hpp"

namespace korvex::testing {

inline constexpr const char* kBalancePath = "/api/v5/account/balance";
inline constexpr const char* kOrderPath = "/api/v5/trade/order";

/// An exchange test with stored keys, pauses shrunk a hundred-fold, a pinned clock and
/// readers for what the order books hold afterwards. Waits for fill watchers at its end
/// so that none of them runs on into the next case.
class TradingTest : public ExchangeTest {
 protected:
  TradingTest() {
    ctx.pause_scale = 0.01;
    ctx.clock.set(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8) +
                  std::chrono::minutes(9) + std::chrono::seconds(10));
  }
  ~TradingTest() override { ctx.watchers.wait_idle(); }

  void SetUp() override { store_keys(); }

  /// The bot log's texts without their "[HH:MM:SS] " stamps.
  std::vector<std::string> logged() {
    std::vector<std::string> texts = get_bot_log(ctx).value();
    for (std::string& line : texts) line.erase(0, 11);
    return texts;
  }

  /// Whether the bot log holds `line` (without its stamp).
  bool logged_line(const std::string& line) {
    const std::vector<std::string> lines = logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  /// The bodies of the order requests, in the order they were sent.
  std::vector<std::string> order_bodies() const {
    std::vector<std::string> bodies;
    for (const RecordedRequest& r : fake.requests_to("/api/v5/trade/order")) {
      if (r.method == "POST") bodies.push_back(r.body);
    }
    return bodies;
  }

  /// Stores an entry price and a bot-purchased mark for the coin, as an earlier buy would.
  void hold(const std::string& coin, double entry_price) {
    SettingsStore& store = *ctx.open_settings().value();
    EntryPrices prices = entry_prices();
    prices[coin] = entry_price;
    Json object = Json::object();
    for (const auto& [c, p] : prices) object[c] = p;
    store.set("cost_overrides", object);
    std::vector<std::string> marks = bought();
    marks.push_back(coin);
    store.set("bot_purchased", Json(to_json_text(Json(marks))));
  }

  std::vector<std::string> bought() { return get_bot_purchased(ctx).value(); }
  EntryPrices entry_prices() { return load_entry_prices(ctx); }

  /// A balance reply holding `details` as the rows of its first "data" element.
  static FakeReply balance(Json details) { return FakeReply::okx(Json::array({Json{{"details", std::move(details)}}})); }

  /// One balance row as the exchange writes it.
  static Json row(const std::string& ccy, const std::string& avail, const std::string& eq_usd,
                  const std::string& avg_px = "") {
    return Json{{"ccy", ccy}, {"availBal", avail}, {"cashBal", avail}, {"eqUsd", eq_usd}, {"avgPx", avg_px}};
  }

  /// A ticker reply whose last price is `last`.
  static FakeReply ticker(const std::string& inst_id, const std::string& last) {
    return FakeReply::okx(Json::array({Json{{"instId", inst_id}, {"last", last}}}));
  }
};

}  // namespace korvex::testing
