#include "engine/bot_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/api_dispatcher.hpp"
#include "scan_fixture.hpp"
#include "state/process_state.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

const char* const kStartLine = "Bot started - scanning universe...";

std::vector<std::string> texts_of(AppContext& ctx) {
  std::vector<std::string> texts = get_bot_log(ctx).value();
  for (std::string& line : texts) line.erase(0, 11);
  return texts;
}

long count_of(const std::vector<std::string>& lines, const std::string& text) {
  return std::count(lines.begin(), lines.end(), text);
}

/// Waits until `ready` holds, for at most 20 s (a bound on a broken build, not a timing
/// expectation).
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// Bot control without stored keys: every scan fails at once and every exit pass does
/// nothing, so a loop pass costs no request.
class BotControlConcurrency : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<AppContext> ctx = std::make_unique<AppContext>(dir.path());
};

TEST_F(BotControlConcurrency, TwoStartsMakeOneLoop) {
  ctx->pause_scale = 1;  // the loop sits in its pause while the test looks
  EXPECT_EQ(start_bot(*ctx).value(), "Bot started");
  EXPECT_EQ(start_bot(*ctx).value(), "Bot started");
  EXPECT_EQ(ctx->bot_loop.running(), 1u);
  ASSERT_TRUE(eventually([&] { return !texts_of(*ctx).empty(); }));
  EXPECT_EQ(texts_of(*ctx), std::vector<std::string>{kStartLine});
  EXPECT_TRUE(get_bot_state(*ctx).value());
  // The context's end cuts the pause short and waits for the loop.
  ctx.reset();
}

TEST_F(BotControlConcurrency, StopWithoutALoopOnlyAnswers) {
  EXPECT_EQ(stop_bot(*ctx).value(), "Bot stopped");
  EXPECT_FALSE(get_bot_state(*ctx).value());
  EXPECT_TRUE(texts_of(*ctx).empty());
  EXPECT_EQ(ctx->bot_loop.running(), 0u);
}

TEST_F(BotControlConcurrency, AStartAfterTheLoopEndedStartsANewOne) {
  ctx->pause_scale = 0.001;
  ASSERT_TRUE(start_bot(*ctx).ok());
  ASSERT_TRUE(stop_bot(*ctx).ok());
  ASSERT_TRUE(eventually([&] { return count_of(texts_of(*ctx), "Bot stopped") == 1; }));
  ASSERT_TRUE(start_bot(*ctx).ok());
  ASSERT_TRUE(eventually([&] { return count_of(texts_of(*ctx), kStartLine) == 2; }));
  EXPECT_EQ(texts_of(*ctx), (std::vector<std::string>{kStartLine, "Bot stopped", kStartLine}));
  ASSERT_TRUE(stop_bot(*ctx).ok());
  ctx->bot_loop.wait_idle();
  EXPECT_EQ(texts_of(*ctx).back(), "Bot stopped");
}

TEST_F(BotControlConcurrency, RacingStartsAndStopsNeverLeaveTwoLoopsOrABotWithoutOne) {
  ctx->pause_scale = 0;  // passes follow each other at once
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if ((i + t) % 2 == 0) {
          ASSERT_TRUE(start_bot(*ctx).ok());
        } else {
          ASSERT_TRUE(stop_bot(*ctx).ok());
        }
        (void)get_bot_state(*ctx);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();

  // Whatever the interleaving, a start that has answered leaves a loop that will run.
  ASSERT_TRUE(start_bot(*ctx).ok());
  EXPECT_EQ(ctx->bot_loop.running(), 1u);
  EXPECT_TRUE(ctx->bot_loop_alive.copy());
  ASSERT_TRUE(stop_bot(*ctx).ok());
  ctx->bot_loop.wait_idle();
  EXPECT_FALSE(ctx->bot_loop_alive.copy());
  // Each loop logs its start first and its stop last, so loops that never overlapped
  // leave the two lines alternating. (A thread count could not tell: an ended loop's
  // thread may still be on its way out when the next loop starts.)
  std::vector<std::string> lines = texts_of(*ctx);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Bot stopped");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i], lines[i - 1]) << "line " << i << ": two loops overlapped";
  }
  EXPECT_EQ(count_of(lines, kStartLine) + count_of(lines, "Bot stopped"), static_cast<long>(lines.size()));
}

TEST_F(BotControlConcurrency, RunOnceWithoutKeysFailsWithTheScansText) {
  EXPECT_EQ(run_once(*ctx).error(), "No API keys configured. Add keys in Settings.");
  EXPECT_EQ(texts_of(*ctx), std::vector<std::string>{"Manual RUN ONCE triggered"});
}

/// The loop and `run_once` against the fake exchange: a scan that buys, an exit pass
/// over a held coin.
class TradingLoop : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    balances(Json::array({row("USDT", "1000", "1000"), row("BTC", "0.01", "600", "60000")}));
    universe(Json::array({
        tick("ETH-USDT", "3100", "3000", "2000000"),  // +3.33 %
        tick("SOL-USDT", "105", "100", "100000"),     // +5 %, the best
    }));
    strategy(Json{{"maxOpen", 2}});  // one held coin and one purchase fill the places
    accept_orders();
    fake.set_default(Venue::global, "/api/v5/market/ticker", ticker("BTC-USDT", "60000"));
  }
};

const char* const kWatch =
    "[Watch] BTC-USDT pnl=0.00% | entry=$60000.000000 mark=$60000.000000 | SL<-1.5% TP-activation>+3.0%";

TEST_F(TradingLoop, OnePassBuysTheBestCandidateThenManagesExits) {
  ctx.pause_scale = 1;  // one pass, then the loop pauses until the context ends
  ASSERT_TRUE(start_bot(ctx).ok());
  ASSERT_TRUE(eventually([&] { return count_of(logged(), kWatch) == 1; }));

  EXPECT_EQ(logged(), (std::vector<std::string>{
                          kStartLine,
                          "💰 Trade sizing: $160.00 (10.0% of $1600.00 portfolio)",
                          "⚡ SIGNAL: SOL-USDT chg=5.00% vol=100000 score=1.625",
                          // Every last price is 60000 here, the coin bought included.
                          "[System] Auto-saved entry price override for SOL: $60000.0000",
                          "Analyzed signals: ✅ Order buy SOL-USDT sz=160.00",
                          kWatch,
                      }));
  EXPECT_EQ(bought_ids(), std::vector<std::string>{"SOL-USDT"});
  Json audit = get_audit_trades(ctx).value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["symbol"], "SOL-USDT");
  EXPECT_EQ(audit[0]["side"], "buy");
  EXPECT_EQ(audit[0]["status"], "OPEN");
  EXPECT_EQ(audit[0]["time"], "08:09:10");
  EXPECT_EQ(audit[0]["why"], "score=1.625 chg=5.00%");
  EXPECT_NEAR(audit[0]["chg"].get<double>(), 5, 1e-9);
  ASSERT_TRUE(stop_bot(ctx).ok());
}

using LoopPassConcurrency = TradingLoop;

TEST_F(LoopPassConcurrency, AStartWhileStoppingKeepsTheSameLoop) {
  ctx.pause_scale = 1;
  ASSERT_TRUE(start_bot(ctx).ok());
  // The exit pass has logged: the loop is in its pause.
  ASSERT_TRUE(eventually([&] { return count_of(logged(), kWatch) == 1; }));
  EXPECT_EQ(stop_bot(ctx).value(), "Bot stopped");
  EXPECT_FALSE(get_bot_state(ctx).value());  // although the loop still pauses
  EXPECT_EQ(dispatch_api_command(ctx, "get_bot_state", Json::object()).value(), "false");
  ASSERT_TRUE(start_bot(ctx).ok());
  EXPECT_TRUE(get_bot_state(ctx).value());
  EXPECT_EQ(dispatch_api_command(ctx, "get_bot_state", Json::object()).value(), "true");
  EXPECT_EQ(ctx.bot_loop.running(), 1u);
  const std::vector<std::string> lines = logged();
  EXPECT_EQ(count_of(lines, kStartLine), 1);
  EXPECT_EQ(count_of(lines, "Bot stopped"), 0);
}

TEST_F(TradingLoop, APassWithoutTradesLogsNoResult) {
  universe(Json::array({tick("SOL-USDT", "99", "100", "100000")}));
  ctx.pause_scale = 1;
  ASSERT_TRUE(start_bot(ctx).ok());
  ASSERT_TRUE(eventually([&] { return count_of(logged(), kWatch) == 1; }));
  const std::vector<std::string> lines = logged();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("Analyzed signals"); }));
  EXPECT_TRUE(order_bodies().empty());
}

TEST_F(TradingLoop, RunOnceManagesExitsBeforeItScans) {
  Outcome<std::string> result = run_once(ctx);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "Analyzed signals: ✅ Order buy SOL-USDT sz=160.00");
  const std::vector<std::string> lines = logged();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Manual RUN ONCE triggered");
  EXPECT_EQ(lines[1], kWatch);
  EXPECT_EQ(lines[2], "💰 Trade sizing: $160.00 (10.0% of $1600.00 portfolio)");
  // The command answers the result; it does not log it.
  EXPECT_EQ(count_of(lines, result.value()), 0);
}

}  // namespace
}  // namespace korvex::testing
