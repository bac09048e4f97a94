// What the fake exchange and the fake AI service see of a pass of the trading loop, of
// chats and of commands in a row: every request on a connection of its own, although
// both fakes would carry more requests on one connection.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "engine/exits.hpp"
#include "engine/scan_cycle.hpp"
#include "fakes/fake_ai.hpp"
#include "fakes/fake_exchange.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"
#include "window_call.hpp"

namespace korvex::testing {
namespace {

FakeExchangeOptions keeping_exchange() {
  FakeExchangeOptions options;
  options.keep_alive = true;
  return options;
}

FakeAiOptions keeping_ai() {
  FakeAiOptions options;
  options.keep_alive = true;
  return options;
}

Json balance_row(const std::string& ccy, const std::string& avail, const std::string& eq_usd) {
  return Json{{"ccy", ccy}, {"availBal", avail}, {"eqUsd", eq_usd}, {"avgPx", ""}};
}

/// The fake's requests since `accepted_before` connections: none sent twice and each on
/// a connection of its own; how many there were.
template <class Fake>
std::size_t expect_own_connections(const Fake& fake, int accepted_before) {
  std::set<int> connections;
  for (const RecordedRequest& r : fake.requests()) connections.insert(r.connection);
  const std::size_t requests = fake.requests().size();
  EXPECT_EQ(connections.size(), requests);
  EXPECT_EQ(fake.accepted_connections() - accepted_before, static_cast<int>(requests));
  return requests;
}

class OwnConnections : public ::testing::Test {
 protected:
  OwnConnections() : ctx(dir.path()) {
    exchange.point(ctx);
    ai.point(ctx);
    ctx.pause_scale = 0.01;
  }
  ~OwnConnections() override { ctx.watchers.wait_idle(); }

  void SetUp() override {
    ASSERT_TRUE(save_api_keys(ctx, exchange.keys()).ok());
    ASSERT_TRUE(save_openrouter_key(ctx, "sk-or-test").ok());
    ctx.open_settings().value()->set("strategy_settings", Json(to_json_text(Json{{"botEngine", "ai"}})));
    exchange.set_default(Venue::us, "/api/v5/account/balance",
                         FakeReply::okx(Json::array({Json{{"details", Json::array({balance_row("USDT", "1000", "1000"),
                                                                                   balance_row("BTC", "0.01", "600")})}}})));
    exchange.set_default(Venue::global, "/api/v5/market/tickers",
                         FakeReply::okx(Json::array({Json{{"instId", "SOL-USDT"}, {"last", "105"}, {"open24h", "100"},
                                                          {"vol24h", "100000"}}})));
    // Accepted without an order id: no fill watcher asks anything afterwards.
    exchange.set_default(Venue::us, "/api/v5/trade/order",
                         FakeReply::okx(Json::array({Json{{"clOrdId", ""}, {"sCode", "0"}, {"sMsg", ""}}})));
    ai.set_default(FakeAi::completion("SOL-USDT"));
  }

  TempDir dir;
  AppContext ctx;
  FakeExchange exchange{keeping_exchange()};
  FakeAi ai{keeping_ai()};
};

TEST_F(OwnConnections, EveryRequestOpensItsOwnConnection) {
  auto resolved = [](AppContext& ctx, const std::string& name, const Json& args) {
    EXPECT_EQ(call_window(ctx, name, args).state, WindowReply::State::resolved) << name;
  };
  struct Case {
    const char* what;
    std::function<void(AppContext&)> run;
    std::size_t ai_requests;
  } cases[] = {
      {"a pass of the trading loop",
       [](AppContext& ctx) {
         EXPECT_TRUE(run_scan_cycle(ctx).ok());
         EXPECT_TRUE(manage_positions(ctx).ok());
       },
       1},
      {"three chats",
       [&](AppContext& ctx) {
         for (int i = 0; i < 3; ++i) resolved(ctx, "chat_ai", Json{{"message", "hi"}});
       },
       3},
      {"two commands in a row",
       [&](AppContext& ctx) {
         resolved(ctx, "get_tickers", Json::object());
         resolved(ctx, "get_portfolio", Json::object());
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exchange.clear_requests();
    ai.clear_requests();
    const int exchange_before = exchange.accepted_connections();
    const int ai_before = ai.accepted_connections();
    c.run(ctx);
    EXPECT_GE(expect_own_connections(exchange, exchange_before), 2u);
    EXPECT_EQ(expect_own_connections(ai, ai_before), c.ai_requests);
  }
}

}  // namespace
}  // namespace korvex::testing
