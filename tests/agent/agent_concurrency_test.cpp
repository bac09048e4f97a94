// The scans and portfolio operations that the agent and the strategies start hold the
// engine lock for their whole pass, as the trading loop's do.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "agent/agent.hpp"
#include "agent/agent_strategies.hpp"
#include "fakes/fake_exchange.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

class AgentConcurrency : public ::testing::Test {
 protected:
  AgentConcurrency() : ctx(dir.path()), fake(gated()) {
    fake.point(ctx);
    ctx.pause_scale = 0.01;
    fake.set_default(Venue::us, "/api/v5/account/balance", FakeReply::okx(Json::array({Json{{"details", Json::array()}}})));
    fake.set_default(Venue::global, "/api/v5/market/tickers", FakeReply::okx(Json::array()));
  }

  void SetUp() override { ASSERT_TRUE(save_api_keys(ctx, fake.keys()).ok()); }

  /// Every request the fake sees tests, from the fake's own thread, whether some thread
  /// holds the engine lock.
  FakeExchangeOptions gated() {
    FakeExchangeOptions options;
    options.gate = [this](const RecordedRequest&) -> std::optional<FakeReply> {
      ++seen;
      if (ctx.engine_lock.try_lock()) {
        ++unlocked;
        ctx.engine_lock.unlock();
      }
      return std::nullopt;
    };
    return options;
  }

  TempDir dir;
  AppContext ctx;
  std::atomic<int> seen{0};
  std::atomic<int> unlocked{0};
  FakeExchange fake;
};

TEST_F(AgentConcurrency, ScansAndPortfolioOperationsHoldTheEngineLock) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen = 0;
    unlocked = 0;
    Outcome<std::string> result = c.run();
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(unlocked.load(), 0);
  }
}

}  // namespace
}  // namespace korvex::testing
