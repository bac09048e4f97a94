/*
 * Drives the AI bot engine through run_scan_cycle against a fake exchange and a fake chat service.
 * Each test checks the cycle's result text, the bot log, the prompt the AI saw and the orders
 * placed. Before each test, the AiEngine fixture funds the account with 1000 USDT, arranges for
 * orders to be accepted and selects the ai engine. engine_prompt reads the prompt back from the
 * recorded chat request. The table-driven tests reset the last AI scan time and the recorded
 * requests before each case, so one case's cooldown or requests never leak into the next.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/scan_cycle.hpp"
#include "scan_fixture.hpp"

namespace korvex::testing {
namespace {

class AiEngine : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    balances(Json::array({row("USDT", "1000", "1000")}));
    accept_orders();
    strategy(Json{{"botEngine", "ai"}});
  }

  /// The user message of the one chat request the AI service saw.
  std::string engine_prompt() {
    std::vector<RecordedRequest> sent = ai.requests();
    // Answering a count instead of a prompt when the request count is not one makes the mismatch
    // show in the failing EXPECT_EQ rather than as an out-of-range index.
    if (sent.size() != 1) return "requests: " + std::to_string(sent.size());
    return Json::parse(sent[0].body)["messages"][1]["content"].get<std::string>();
  }
};

TEST_F(AiEngine, BuysThePickAndWritesItsAuditRecord) {
  universe(Json::array({tick("ETH-USDT", "3100", "3000", "2000000"), tick("SOL-USDT", "105", "100", "100000")}));
  // The reply has a leading space, a trailing newline and lower case, yet SOL-USDT is bought, so
  // the engine trims and upper-cases the answer before matching it.
  ai.enqueue(FakeAi::completion(" sol-usdt\n"));

  Outcome<std::string> result = run_scan_cycle(ctx);

  ASSERT_TRUE(result.ok()) << result.error();
  // sz=100.00 is 10% of the 1000 USDT balance, as the sizing line in the log shows.
  EXPECT_EQ(result.value(), "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00");
  // Candidates are listed by score, highest first, so SOL at 1.62 precedes ETH at 1.45 despite
  // ETH's larger volume. The prompt shows two decimals while the audit record keeps 1.625.
  EXPECT_EQ(engine_prompt(),
            "You are the autonomous Bot Engine. Based on these top market candidates, pick the SINGLE BEST coin to "
            "buy right now for a short-term breakout. Reply ONLY with the exact symbol (e.g. BTC-USDT). If none look "
            "good, reply NONE.\nCandidates:\nSOL-USDT: chg=5.00%, vol=100000, score=1.62\n"
            "ETH-USDT: chg=3.33%, vol=2000000, score=1.45");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "💰 Trade sizing: $100.00 (10.0% of $1000.00 portfolio)",
                          "🤖 AI Engine: Analyzing market candidates...",
                          "🤖 AI Engine: Executing Buy $100.00 of SOL-USDT",
                          "[System] Auto-saved entry price override for SOL: $65000.1000",
                      }));
  Json audit = get_audit_trades(ctx).value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["symbol"], "SOL-USDT");
  EXPECT_EQ(audit[0]["why"], "AI selected: score=1.625 chg=5.00%");
  // A scan that asked the AI stamps the cooldown with the test clock's current time.
  EXPECT_EQ(ctx.last_ai_scan.copy(), ctx.clock.unix_seconds());
  // The AI engine keeps no gate or rejection lists.
  EXPECT_TRUE(get_strategy_gates(ctx).value().empty());
  EXPECT_TRUE(get_rejected_signals(ctx).value().empty());
}

TEST_F(AiEngine, AnswersThatBuyNothing) {
  Json thirty = Json::array();
  for (int i = 0; i < 30; ++i) {
    // Last prices 130 down to 101 over an open of 100 give C0 a 30% change, falling to 1% for C29.
    thirty.push_back(tick("C" + std::to_string(i) + "-USDT", std::to_string(130 - i), "100", "100000"));
  }
  const std::string empty = "Analyzed signals: no trades";
  // Each case pairs one AI reply with the expected result, last log line and instruments ordered.
  // In the 1 MB case the logged answer is upper-cased and cut to 63 characters plus an ellipsis,
  // counted in characters since é is two bytes.
  struct Case {
    const char* what;
    FakeReply reply;
    std::string result;
    std::string last_line;
    std::vector<std::string> bought;
  } cases[] = {
      {"NONE in any case", FakeAi::completion("none"), empty, "🤖 AI Engine: Decided not to trade. Market looks weak.", {}},
      {"a Do-Not-Trade coin", FakeAi::completion("C1-USDT"), empty,
       "🤖 AI Engine: Skipped C1-USDT — on Do-Not-Trade list.", {}},
      {"a coin rather than an instrument", FakeAi::completion("C0"), empty,
       "🤖 AI Engine: Returned invalid symbol 'C0'", {}},
      {"an instrument outside the universe", FakeAi::completion("BTC-USDT"), empty,
       "🤖 AI Engine: Returned invalid symbol 'BTC-USDT'", {}},
      {"an answer of 1 MB is cut short in the log", FakeAi::completion("é" + std::string(1 << 20, 'x')), empty,
       "🤖 AI Engine: Returned invalid symbol 'É" + std::string(62, 'X') + "…'", {}},
      {"too many requests", FakeAi::error(429, "Rate limit exceeded"), empty,
       "🤖 AI Engine Error: OpenRouter error: status 429 Too Many Requests", {}},
      {"an HTML page", FakeReply::html(200), empty, "🤖 AI Engine Error: expected value at line 1 column 1", {}},
      {"an answer of another shape", FakeReply::json(Json::object()), empty,
       "🤖 AI Engine: Returned invalid symbol 'NO RESPONSE'", {}},
      {"white space of any kind around a lower-case id", FakeAi::completion("\t\u00a0c2-usdt\u3000\r\n"),
       "Analyzed signals: ✅ Order buy C2-USDT sz=100.00", "[System] Auto-saved entry price override for C2: $65000.1000",
       {"C2-USDT"}},
      {"the 30th candidate, past the ten shown", FakeAi::completion("C29-USDT"),
       "Analyzed signals: ✅ Order buy C29-USDT sz=100.00", "[System] Auto-saved entry price override for C29: $65000.1000",
       {"C29-USDT"}},
  };
  universe(thirty);
  // The list holds the coin C1, and the engine matches it against the instrument C1-USDT.
  ctx.do_not_trade.with([](auto& set) { set.insert("C1"); });
  for (Case& c : cases) {
    // Zeroing the last AI scan lifts the one-minute cooldown the previous case started.
    ctx.last_ai_scan.with([](std::int64_t& last) { last = 0; });
    // Clearing both request logs lets bought_ids and the single-request check see only this case's
    // cycle.
    fake.clear_requests();
    ai.clear_requests();
    ai.enqueue(c.reply);
    Outcome<std::string> result = run_scan_cycle(ctx);
    ASSERT_TRUE(result.ok()) << c.what;
    EXPECT_EQ(result.value(), c.result) << c.what;
    EXPECT_EQ(logged().back(), c.last_line) << c.what;
    EXPECT_EQ(bought_ids(), c.bought) << c.what;
    EXPECT_EQ(ai.requests().size(), 1u) << c.what;
  }
  // The last candidate in the prompt is C9 (121 over 100 gives 21%), so only the ten best reach
  // the AI. The C29 case shows an answer outside those ten is still bought.
  EXPECT_EQ(engine_prompt().substr(engine_prompt().rfind('\n') + 1), "C9-USDT: chg=21.00%, vol=100000, score=4.83");
}

TEST_F(AiEngine, PurchaseFailures) {
  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string result;
    std::string last_line;
  } cases[] = {
      {"funding fails", [&] {
         // Sizing, the held list and the chat's portfolio and positions come first.
         for (int i = 0; i < 4; ++i) {
           // The fifth balance read, taken just before the order, sees 5 USDT against the 100
           // needed, so the AI's pick is cancelled.
           fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "1000", "1000")})));
         }
         fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "5", "5")})));
       },
       "Analyzed signals: no trades",
       "🤖 AI Engine: Cancelled Buy SOL-USDT - Insufficient funds (Need $100.00 USDT)."},
      {"the order is refused", [&] {
         // Code "1" with an sMsg fails the order and its message reaches the result. The last log
         // line stays the Executing line, since no entry price is saved.
         fake.enqueue(Venue::us, kOrderPath,
                      FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sMsg", "System busy"}}})}}));
       },
       "Analyzed signals: ❌ SOL-USDT: Order failed (SOL-USDT): System busy",
       "🤖 AI Engine: Executing Buy $100.00 of SOL-USDT"},
  };
  for (const Case& c : cases) {
    ctx.last_ai_scan.with([](std::int64_t& last) { last = 0; });
    c.arrange();
    ai.enqueue(FakeAi::completion("SOL-USDT"));
    Outcome<std::string> result = run_scan_cycle(ctx);
    ASSERT_TRUE(result.ok()) << c.what;
    EXPECT_EQ(result.value(), c.result) << c.what;
    EXPECT_EQ(logged().back(), c.last_line) << c.what;
  }
  // Neither failed purchase leaves an audit record.
  EXPECT_TRUE(get_audit_trades(ctx).value().empty());
}

TEST_F(AiEngine, OneMinuteCooldownStartedEvenWithoutCandidates) {
  universe(Json::array());
  // An empty universe still starts the cooldown, as the steps below show.
  Outcome<std::string> first = run_scan_cycle(ctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "No candidates");
  EXPECT_EQ(logged().back(), "AI Engine: No valid candidates found.");

  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));
  // Each after_seconds is added to the clock, so runs fall 20, 59, 60 and 119 seconds after the
  // first. The time left is 60 minus the seconds since the last AI scan, and the run at 60 s asks
  // the AI and restarts the cooldown.
  struct Step {
    int after_seconds;
    std::string result;
  } steps[] = {
      {20, "AI scan on cooldown (40s left)..."},
      {39, "AI scan on cooldown (1s left)..."},
      {1, "Analyzed signals: no trades"},  // 60 s after the first: the AI is asked (and says NONE)
      {59, "AI scan on cooldown (1s left)..."},
  };
  for (const Step& s : steps) {
    ctx.clock.advance(std::chrono::seconds(s.after_seconds));
    Outcome<std::string> result = run_scan_cycle(ctx);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), s.result) << s.after_seconds;
  }
  // Only the run at 60 s reached the AI.
  EXPECT_EQ(ai.requests().size(), 1u);
  // A cooled-down scan asks nothing after the universe.
  fake.clear_requests();
  ASSERT_TRUE(run_scan_cycle(ctx).ok());
  std::vector<std::string> paths;
  for (const RecordedRequest& r : fake.requests()) paths.push_back(r.path());
  // Two balance reads and the market list come before the cooldown check, and nothing is requested
  // after it.
  EXPECT_EQ(paths, (std::vector<std::string>{kBalancePath, kBalancePath, kTickersPath}));
}

}  // namespace
}  // namespace korvex::testing
