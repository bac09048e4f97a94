/*
 * Tests how stored strategy settings become a ScanSettings, how `uses_ai_engine` picks the engine,
 * which balance rows count as held coins, and how `size_trade` sizes a trade and logs it. The
 * defaults the cases show are: min score 0.3, max open 8, engine "fallback", funding {"USDT"},
 * invest 10 %, reinvest 10 %, minimum trade $10, auto-convert on. The sizing cases share one
 * context, so each case resets the bot log and the session PnL first. Only then do its expected
 * lines hold nothing left over from an earlier case.
 */
#include "engine/scan_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "state/process_state.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

// Wraps the text as a JSON string, the form `ScanTest::strategy` stores: only the string's content
// is parsed as settings.
std::optional<Json> text_of(const std::string& json) { return Json(json); }

// A stored value that is not a text, or whose text is not a JSON object, gives all defaults.
// Inside an object, each key with the wrong type keeps only its own default and unknown keys are
// ignored. For example, maxOpen is taken only as a non-negative integer written without a fraction
// or exponent that fits 64 bits; 3.0, 3e0, -1, true and 2^64 all leave 8.
TEST(ScanSettingsReading, EachKeyTakesItsOwnTypeOrItsDefault) {
  struct Case {
    const char* what;
    std::optional<Json> stored;
    ScanSettings expected;
  } cases[] = {
      {"nothing stored", std::nullopt, {}},
      {"an object rather than a text", Json{{"maxOpen", 3}}, {}},
      {"a text that is not JSON", text_of("{maxOpen: 3}"), {}},
      {"NaN written as text does not parse", text_of(R"({"maxOpen":3,"minSignalScore":NaN})"), {}},
      {"a number past the float range does not parse", text_of(R"({"maxOpen":3,"maxInvestPct":1e999})"), {}},
      {"JSON that is not an object", text_of("[3]"), {}},
      {"null", text_of("null"), {}},
      {"every key of the right type",
       text_of(R"({"minSignalScore":1,"maxOpen":3,"botEngine":"ai","fundingSources":["CASH"],"maxInvestPct":25.5,)"
               R"("profitReinvestPct":0,"minTradeSizeUsd":5e1,"autoConvert":false,"takeProfitPct":"x"})"),
       {1, 3, "ai", {"CASH"}, 25.5, 0, 50, false}},
      {"numbers given as texts", text_of(R"({"minSignalScore":"0.5","maxInvestPct":"50","minTradeSizeUsd":"1"})"), {}},
      {"nulls", text_of(R"({"minSignalScore":null,"maxOpen":null,"botEngine":null,"fundingSources":null,)"
                        R"("autoConvert":null})"),
       {}},
      {"maxOpen with a fraction", text_of(R"({"maxOpen":3.5})"), {}},
      {"maxOpen written as a float", text_of(R"({"maxOpen":3.0})"), {}},
      {"maxOpen with an exponent", text_of(R"({"maxOpen":3e0})"), {}},
      {"maxOpen negative", text_of(R"({"maxOpen":-1})"), {}},
      {"maxOpen 0", text_of(R"({"maxOpen":0})"), {0.3, 0}},
      {"maxOpen past 64 bits", text_of(R"({"maxOpen":18446744073709551616})"), {}},
      {"maxOpen as a boolean", text_of(R"({"maxOpen":true})"), {}},
      {"autoConvert as a number", text_of(R"({"autoConvert":0})"), {}},
      {"botEngine as a number", text_of(R"({"botEngine":1})"), {}},
      {"funding sources skip what is not a text", text_of(R"({"fundingSources":["CASH",5,null,"CONVERT"]})"),
       {0.3, 8, "fallback", {"CASH", "CONVERT"}}},
      {"an empty funding list stays empty", text_of(R"({"fundingSources":[]})"), {0.3, 8, "fallback", {}}},
      {"funding sources as a text", text_of(R"({"fundingSources":"CASH"})"), {}},
      {"negative and huge numbers are numbers", text_of(R"({"maxInvestPct":-10,"minTradeSizeUsd":1e308})"),
       {0.3, 8, "fallback", {"USDT"}, -10, 10, 1e308}},
  };
  // Each field is compared on its own with the case name attached, so a failure names both.
  for (const Case& c : cases) {
    ScanSettings got = read_scan_settings(c.stored);
    const ScanSettings& e = c.expected;
    EXPECT_EQ(got.min_signal_score, e.min_signal_score) << c.what;
    EXPECT_EQ(got.max_open, e.max_open) << c.what;
    EXPECT_EQ(got.bot_engine, e.bot_engine) << c.what;
    EXPECT_EQ(got.funding_sources, e.funding_sources) << c.what;
    EXPECT_EQ(got.max_invest_pct, e.max_invest_pct) << c.what;
    EXPECT_EQ(got.profit_reinvest_pct, e.profit_reinvest_pct) << c.what;
    EXPECT_EQ(got.min_trade_size_usd, e.min_trade_size_usd) << c.what;
    EXPECT_EQ(got.auto_convert, e.auto_convert) << c.what;
  }
}

// The match is exact and case-sensitive: "AI" and " ai" both fall back.
TEST(ScanSettingsReading, OnlyTheExactTextAiSelectsTheAiEngine) {
  for (auto [engine, ai] : {std::pair{"ai", true}, {"AI", false}, {"fallback", false}, {"math", false}, {" ai", false}}) {
    ScanSettings settings;
    settings.bot_engine = engine;
    EXPECT_EQ(settings.uses_ai_engine(), ai) << engine;
  }
}

// A row is held when eq_usd is at least 1: ADA at exactly 1 stays, DOGE at 0.99 and ETH at NaN
// drop. Cash is skipped by exact name, so "usdt" is kept. Ids keep row order with "-USDT"
// appended.
TEST(HeldInstruments, CoinsWorthAtLeastOneDollarButNeverCash) {
  std::vector<Balance> rows{{"USDT", 500, 500, 0}, {"USD", 100, 100, 0}, {"BTC", 0.01, 650, 60000},
                            {"DOGE", 5, 0.99, 0},  {"ADA", 2, 1, 0},     {"usdt", 3, 3, 0},
                            {"ETH", 1, kNaN, 0}};
  EXPECT_EQ(held_instrument_ids(rows), (std::vector<std::string>{"BTC-USDT", "ADA-USDT", "usdt-USDT"}));
}

// `logged` drops the first 11 characters of each line, the "[HH:MM:SS] " stamp, so cases compare
// only the text.
class TradeSizing : public ::testing::Test {
 protected:
  TradeSizing() : ctx(dir.path()) {}
  std::vector<std::string> logged() {
    std::vector<std::string> texts = get_bot_log(ctx).value();
    for (std::string& line : texts) line.erase(0, 11);
    return texts;
  }
  TempDir dir;
  AppContext ctx;
};

// Equity is the sum of every row's eq_usd, cash included, and 10 % of $1000 gives $100. A positive
// session PnL of 50 adds 10 % of it, giving 105; a loss adds nothing. Below the $10 floor the size
// rises to 10 but the log still shows $5.00. With auto-convert on, USDT 40 leaves 65 to take from
// USD. When USDT 40 plus USD 20 is all the cash, the size caps at 60, and a cap under the floor
// rises to 10.
TEST_F(TradeSizing, SizeAndLogLines) {
  const std::string portfolio_1000 = "💰 Trade sizing: $100.00 (10.0% of $1000.00 portfolio)";
  const std::string bonus_50 =
      "💰 Trade sizing: base=$100.00 (10.0% of $1000.00) + profit bonus=$5.00 (10.0% of $50.00 session PnL)";
  struct Case {
    const char* what;
    std::vector<Balance> rows;
    double session_pnl = 0;
    ScanSettings settings;
    double size;
    std::vector<std::string> log;
  };
  auto with = [](auto change) {
    ScanSettings s;
    change(s);
    return s;
  };
  const ScanSettings defaults;
  const ScanSettings no_convert = with([](ScanSettings& s) { s.auto_convert = false; });
  Case cases[] = {
      {"no balance rows", {}, 0, defaults, 10, {}},
      {"no equity", {{"USDT", 0.5, 0, 0}}, 0, defaults, 10, {}},
      {"negative and unreadable values count as 0", {{"USDT", 1, -50, 0}, {"BTC", 1, kNaN, 0}}, 0, defaults, 10, {}},
      {"the portfolio form", {{"USDT", 1000, 1000, 0}}, 0, defaults, 100, {portfolio_1000}},
      {"a session loss sizes from the portfolio", {{"USDT", 1000, 1000, 0}}, -20, defaults, 100, {portfolio_1000}},
      {"the profit bonus", {{"USDT", 1000, 1000, 0}}, 50, defaults, 105, {bonus_50}},
      {"cash of every kind is equity", {{"USDT", 200, 200, 0}, {"USD", 300, 300, 0}, {"BTC", 0.01, 500, 0}}, 0,
       defaults, 100, {portfolio_1000}},
      {"the floor", {{"USDT", 50, 50, 0}}, 0, defaults, 10, {"💰 Trade sizing: $5.00 (10.0% of $50.00 portfolio)"}},
      {"auto-convert covers the rest", {{"USDT", 40, 40, 0}, {"USD", 100, 100, 0}, {"BTC", 1, 860, 0}}, 50, defaults,
       105,
       {bonus_50, "🏦 Will auto-convert $65.00 USD→USDT to fund $105.00 trade"}},
      {"capped to what cash covers", {{"USDT", 40, 40, 0}, {"USD", 20, 20, 0}, {"BTC", 1, 940, 0}}, 50, defaults, 60,
       {bonus_50, "⚠️ Insufficient funds: wanted $105.00 but only $60.00 available (USDT=40.00 + USD=20.00). "
                  "Capping to $60.00"}},
      {"the cap never goes below the floor", {{"USDT", 5, 5, 0}, {"BTC", 1, 995, 0}}, 0, defaults, 10,
       {portfolio_1000, "⚠️ Insufficient funds: wanted $100.00 but only $5.00 available (USDT=5.00 + USD=0.00). "
                        "Capping to $10.00"}},
      {"without auto-convert the size stands", {{"USDT", 40, 40, 0}, {"USD", 20, 20, 0}, {"BTC", 1, 940, 0}}, 0,
       no_convert, 100, {portfolio_1000}},
  };
  for (Case& c : cases) {
    // A fresh 200-line list empties the log, so each case sees only its own lines.
    ctx.bot_log.with([](BoundedList<std::string>& log) { log = BoundedList<std::string>(200); });
    ctx.session_pnl.with([&](double& pnl) { pnl = c.session_pnl; });
    EXPECT_EQ(size_trade(ctx, c.settings, c.rows), c.size) << c.what;
    EXPECT_EQ(logged(), c.log) << c.what;
  }
}

// 1e308 % of $1000 exceeds the double range and becomes infinite. With auto-convert on, the cap to
// the available cash brings it back to the 1000 USDT held.
TEST_F(TradeSizing, ASizeThatIsNotFiniteComesOutOnlyWhereNothingCapsIt) {
  ScanSettings settings;
  settings.max_invest_pct = 1e308;
  EXPECT_EQ(size_trade(ctx, settings, {{"USDT", 1000, 1000, 0}}), 1000);
  // With auto-convert off an infinite share stands; the order placer refuses to send it.
  settings.auto_convert = false;
  EXPECT_EQ(size_trade(ctx, settings, {{"USDT", 1000, 1000, 0}}), kInf);
  // A NaN size (infinite base plus an infinite loss of bonus) falls to the floor.
  settings.profit_reinvest_pct = -kInf;
  ctx.session_pnl.with([](double& pnl) { pnl = 1; });
  EXPECT_EQ(size_trade(ctx, settings, {{"USDT", 1000, 1000, 0}}), 10);
}

}  // namespace
}  // namespace korvex::testing
