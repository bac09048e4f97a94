#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/trading_fixture.hpp"
#include "fakes/fake_ai.hpp"

namespace korvex::testing {

/// A trading test with a fake AI service beside the fake exchange, and helpers that
/// script the balance and the universe the scan reads.
class ScanTest : public TradingTest {
 protected:
  ScanTest() { ai.point(ctx); }

  static constexpr const char* kBalancePath = "/api/v5/account/balance";
  static constexpr const char* kTickersPath = "/api/v5/market/tickers";
  static constexpr const char* kOrderPath = "/api/v5/trade/order";

  SettingsStore& store() { return *ctx.open_settings().value(); }

  /// Stores the strategy settings as the page does: JSON text of the object.
  void strategy(const Json& settings) { store().set("strategy_settings", Json(to_json_text(settings))); }

  /// Every balance request answers these rows.
  void balances(Json rows) { fake.set_default(Venue::us, kBalancePath, balance(std::move(rows))); }

  /// The universe answers these ticker rows.
  void universe(Json rows) { fake.set_default(Venue::global, kTickersPath, FakeReply::okx(std::move(rows))); }

  /// Accepted orders carry no order id, so no fill watcher runs on after the scan.
  void accept_orders() {
    fake.set_default(Venue::us, kOrderPath,
                     FakeReply::okx(Json::array({Json{{"clOrdId", ""}, {"sCode", "0"}, {"sMsg", ""}}})));
  }

  /// A spot ticker row with its prices and volume as the exchange's texts.
  static Json tick(const std::string& inst_id, const std::string& last, const std::string& open24h,
                   const std::string& vol24h) {
    return Json{{"instId", inst_id}, {"last", last}, {"open24h", open24h}, {"vol24h", vol24h}};
  }

  /// Six rising coins, best first: AAA +6 %, BBB +5 %, ... FFF +1 %, each with volume
  /// 100000.
  static Json six_rising() {
    Json rows = Json::array();
    for (const char* coin : {"AAA", "BBB", "CCC", "DDD", "EEE", "FFF"}) {
      rows.push_back(tick(std::string(coin) + "-USDT", std::to_string(106 - rows.size()), "100", "100000"));
    }
    return rows;
  }

  /// The instrument ids of the order requests' bodies, in the order they were sent.
  std::vector<std::string> bought_ids() const {
    std::vector<std::string> ids;
    for (const std::string& body : order_bodies()) ids.push_back(Json::parse(body).at("instId").get<std::string>());
    return ids;
  }

  FakeAi ai;
};

}  // namespace korvex::testing
