// The scans and portfolio operations that the agent and the strategies start never wait
// for a trading loop pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/agent.hpp"
#include "agent/agent_strategies.hpp"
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

}  // namespace
}  // namespace korvex::testing
