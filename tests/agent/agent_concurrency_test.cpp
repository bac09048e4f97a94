// The scans and portfolio operations that the agent and the strategies start never wait
// for a trading loop pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/agent_strategies.hpp"
#include "engine/portfolio_ops.hpp"
#include "engine/engine_fixture.hpp"
#include "fakes/fake_exchange.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

class AgentConcurrency : public ::testing::Test {
 protected:
  AgentConcurrency() : ctx(dir.path()), fake(held.options()) {
    fake.point(ctx);
    ctx.pause_scale = 0.01;
    fake.set_default(Venue::us, "/api/v5/account/balance", FakeReply::okx(Json::array({Json{{"details", Json::array()}}})));
    fake.set_default(Venue::global, "/api/v5/market/tickers", FakeReply::okx(Json::array()));
  }

  void SetUp() override { ASSERT_TRUE(save_api_keys(ctx, fake.keys()).ok()); }

  TempDir dir;
  AppContext ctx;
  RequestHold held;
  FakeExchange fake;
};

// Each runs while a loop pass waits for the answer to its first request.
TEST_F(AgentConcurrency, NothingTheAgentStartsWaitsForALoopPass) {
  ASSERT_TRUE(save_agent_strategy(ctx, AgentStrategy{"s", "S", false, nullptr}).ok());
  struct Case {
    const char* what;
    std::function<Outcome<std::string>()> run;
  } cases[] = {
      {"the agent's scan", [&] { return agent_execute(ctx, "hello"); }},
      {"run once", [&] { return agent_execute(ctx, "scan"); }},
      {"panic sell", [&] { return agent_execute(ctx, "panic"); }},
      {"rotation", [&] { return agent_execute(ctx, "rotate"); }},
      {"a strategy", [&] { return run_agent_strategy(ctx, "s"); }},
  };
  for (const Case& c : cases) EXPECT_TRUE(runs_during_a_loop_pass(ctx, held, c.run)) << c.what;
}

// "sell X n" while the panic sell's sale of X waits for its answer: passed over. Before,
// it sent a second order on the same holding.
TEST_F(AgentConcurrency, ASaleTheAgentPlacesTakesItsCoinsClaim) {
  fake.set_default(Venue::us, "/api/v5/account/balance",
                   FakeReply::okx(Json::array({Json{{"details", Json::array({Json{
                                                                     {"ccy", "BTC"}, {"availBal", "1"},
                                                                     {"cashBal", "1"}, {"eqUsd", "90"},
                                                                     {"avgPx", "100"}}})}}})));
  held.arm([](const RecordedRequest& r) { return r.path() == "/api/v5/trade/order" && r.method == "POST"; });
  std::thread panic([&] { EXPECT_EQ(panic_sell(ctx).value(), "Panic sell executed: Order sell BTC-USDT sz=1.00000000"); });
  if (held.wait_held()) {
    Outcome<std::string> sold = agent_execute(ctx, "sell BTC 0.5");
    EXPECT_EQ(sold.ok() ? sold.value() : sold.error(), "Skipped: another sale or buy of this coin is under way");
  }
  held.release();
  panic.join();
  EXPECT_TRUE(held.released_in_time());
  EXPECT_EQ(fake.requests_to("/api/v5/trade/order").size(), 1u);
}

}  // namespace
}  // namespace korvex::testing
