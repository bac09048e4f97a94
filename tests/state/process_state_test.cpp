/*
 * Tests the in-process state each context keeps: the bot log with its 200-line bound, UTC stamps
 * and per-line byte cut, the bounded lists of recent orders and rejected signals, the readers on
 * empty state, the mode switch, and concurrent log appends. Each test makes a fresh default
 * AppContext, so no state carries over from one test to the next.
 */
#include "state/process_state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvex {
namespace {

TEST(BotLog, KeepsTheNewest200LinesWithUtcTimes) {
  AppContext ctx;
  // Pinning the clock gives every line the same "[23:59:58]" stamp, so lines compare as exact
  // strings.
  ctx.clock.set(TimePoint(std::chrono::seconds(1797379198)));
  for (int i = 0; i < 201; ++i) append_bot_log(ctx, "line " + std::to_string(i));
  auto log = get_bot_log(ctx).value();
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front(), "[23:59:58] line 1");
  EXPECT_EQ(log.back(), "[23:59:58] line 200");
  // An embedded newline stays inside one entry instead of splitting it into two.
  append_bot_log(ctx, "two\nlines ✅");
  EXPECT_EQ(get_bot_log(ctx).value().back(), "[23:59:58] two\nlines ✅");
}

TEST(BotLog, CutsEveryLineAtTwoThousandBytesOnACharacterBoundary) {
  AppContext ctx;
  ctx.clock.set(TimePoint(std::chrono::seconds(1797379198)));
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string stored;  // after "[23:59:58] "
  };
  // The prefix takes 11 bytes and "…" 3, so a cut line keeps 1,986 bytes of its text.
  const Case cases[] = {
      {"exactly at the bound", std::string(1989, 'x'), std::string(1989, 'x')},
      {"one byte over", std::string(1990, 'x'), std::string(1986, 'x') + "…"},
      {"a 1 MB message", std::string(1 << 20, 'm'), std::string(1986, 'm') + "…"},
      {"two-byte characters", repeat("é", 1 << 19), repeat("é", 993) + "…"},
      {"four-byte characters", repeat("🤖", 1 << 18), repeat("🤖", 496) + "…"},
      {"a character across the cut", std::string(1985, 'a') + repeat("✅", 10), std::string(1985, 'a') + "…"},
  };
  // Worked cuts: 1,989 bytes plus the 11-byte prefix is exactly 2,000, so the line stays whole.
  // "é" takes 2 bytes, so 993 fill 1,986. "🤖" takes 4, so 496 fill 1,984 and a 497th would pass
  // 1,986. After 1,985 "a" bytes, a "✅" needs 3 and would end at 1,988, so it is dropped whole.
  for (const Case& c : cases) {
    append_bot_log(ctx, c.text);
    const std::string line = get_bot_log(ctx).value().back();
    EXPECT_EQ(line, "[23:59:58] " + c.stored) << c.what;
    // Whatever the input size, the stored line, prefix and ellipsis included, stays within
    // kBotLogLineBytes.
    EXPECT_LE(line.size(), kBotLogLineBytes) << c.what;
  }
}

TEST(BoundedLists, DropTheOldestPastTheirBound) {
  AppContext ctx;
  // recent_orders keeps 200 entries and rejected_signals 100; one push past each bound drops the
  // first entry, so the oldest one kept is entry 1.
  for (int i = 0; i < 201; ++i) ctx.recent_orders.with([&](auto& l) { l.push(Json{{"n", i}}); });
  for (int i = 0; i < 101; ++i) {
    ctx.rejected_signals.with([&](auto& l) { l.push(std::to_string(i)); });
  }
  auto orders = Json::parse(get_recent_trades(ctx).value());
  ASSERT_EQ(orders.size(), 200u);
  EXPECT_EQ(orders[0]["n"], 1);
  auto rejected = get_rejected_signals(ctx).value();
  ASSERT_EQ(rejected.size(), 100u);
  EXPECT_EQ(rejected.front(), "1");
}

TEST(ProcessState, EmptyReaders) {
  AppContext ctx;
  EXPECT_EQ(get_recent_trades(ctx).value(), "[]");
  EXPECT_TRUE(get_bot_log(ctx).value().empty());
  EXPECT_TRUE(get_strategy_gates(ctx).value().empty());
  // Audit trades on an empty context read as an empty JSON array.
  EXPECT_EQ(to_json_text(get_audit_trades(ctx).value()), "[]");
}

TEST(ProcessState, RecentTradesHaveAscendingKeys) {
  AppContext ctx;
  ctx.recent_orders.with([](auto& l) { l.push(Json{{"side", "buy"}, {"instId", "BTC-USDT"}}); });
  // The keys were pushed as side then instId but come out sorted, with instId first.
  EXPECT_EQ(get_recent_trades(ctx).value(), R"([{"instId":"BTC-USDT","side":"buy"}])");
}

TEST(SwitchMode, AcceptsOnlyTheThreeModesByteForByte) {
  AppContext ctx;
  EXPECT_EQ(get_current_mode(ctx).value(), "live");
  // Matching is exact: a different case, leading or trailing spaces and the empty string are all
  // refused, and a refusal leaves the mode unchanged.
  for (const char* bad : {"Live", "PAPER", " live", "", "live "}) {
    auto r = switch_mode(ctx, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Mode must be live|paper|disabled");
    EXPECT_EQ(get_current_mode(ctx).value(), "live");
  }
  EXPECT_EQ(switch_mode(ctx, "paper").value(), "Mode switched to paper");
  // Switching to the mode already set succeeds again with the same message.
  EXPECT_EQ(switch_mode(ctx, "paper").value(), "Mode switched to paper");
  EXPECT_EQ(get_current_mode(ctx).value(), "paper");
  // A new context starts in live mode, so each context holds its own mode.
  AppContext fresh;
  EXPECT_EQ(get_current_mode(fresh).value(), "live");
}

TEST(BotLogConcurrency, ParallelAppendsKeepEveryLineWhole) {
  AppContext ctx;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ctx, t] {
      for (int i = 0; i < 500; ++i) append_bot_log(ctx, "t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto log = get_bot_log(ctx).value();
  ASSERT_EQ(log.size(), 200u);
  // The 2,000 appends leave only the newest 200 lines. The stamp "[23:59:58]" is 10 bytes, so byte
  // 0 is '[' and bytes 9 to 11 are "] t"; a torn or interleaved append would break that shape.
  for (const auto& line : log) EXPECT_EQ(line.substr(0, 1) + line.substr(9, 3), "[] t") << line;
}

}  // namespace
}  // namespace korvex
