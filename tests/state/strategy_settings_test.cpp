#include "state/strategy_settings.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using korvex::testing::read_file;
using korvex::testing::TempDir;

/// The two pairs of commands share their behaviour; each case runs for both.
struct SettingsPair {
  const char* key;
  Outcome<std::string> (*get)(AppContext&);
  Outcome<std::string> (*put)(AppContext&, const Json&);
  const char* defaults;
  const char* saved;
};
const SettingsPair kPairs[] = {
    {"strategy_settings", get_strategy_settings, update_strategy_settings, kDefaultStrategySettings,
     "Strategy settings saved"},
    {"ai_settings", get_ai_settings, save_ai_settings, kDefaultAiSettings, "AI settings saved"},
};

struct StrategySettings : ::testing::Test {
  TempDir dir;
  AppContext ctx{dir.path()};
  SettingsStore& store() { return *ctx.open_settings().value(); }
};

TEST_F(StrategySettings, DefaultsAreAnsweredByteForByte) {
  EXPECT_EQ(get_strategy_settings(ctx).value(),
            R"({"autoConvert":true,"maxInvestPct":10.0,"maxOpen":8,"minSignalScore":0.3,"minTradeSizeUsd":10.0,)"
            R"("profitReinvestPct":10.0,"stopLossPct":1.5,"takeProfitPct":3.0,"trailingStopPct":1.3})");
  EXPECT_EQ(get_ai_settings(ctx).value(),
            R"({"apiKey":"","enabled":true,"model":"openai/gpt-4o-mini","provider":"openrouter"})");
  // A value that is not a text (written by another program) is not answered.
  for (const auto& pair : kPairs) {
    for (const Json& other : {Json{{"enabled", false}}, Json(3), Json(nullptr), Json::array()}) {
      store().set(pair.key, other);
      EXPECT_EQ(pair.get(ctx).value(), pair.defaults) << pair.key << " " << other.dump();
    }
  }
}

TEST_F(StrategySettings, SavedValuesComeBackAsCompactTextWithAscendingKeys) {
  const struct {
    const char* sent;  // as the page's JSON arrives
    const char* text;
  } cases[] = {
      {R"({"stopLossPct":2,"maxOpen":3})", R"({"maxOpen":3,"stopLossPct":2})"},
      {R"("x")", R"("x")"},
      {R"({"enabled":false})", R"({"enabled":false})"},
      {R"({ "b": {"z": 1, "a": [1.5, 10.0, -0.0]}, "a": null })", R"({"a":null,"b":{"a":[1.5,10.0,-0.0],"z":1}})"},
      {R"({"fundingSources":["USDT","USD"],"botEngine":"ai","minSignalScore":0.1})",
       R"({"botEngine":"ai","fundingSources":["USDT","USD"],"minSignalScore":0.1})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-12", "-12"},
      {"[]", "[]"},
      {R"({"note":"ä ✅ \"q\""})", R"({"note":"ä ✅ \"q\""})"},
  };
  for (const auto& pair : kPairs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(pair.key) + " " + c.sent);
      EXPECT_EQ(pair.put(ctx, Json::parse(c.sent)).value(), pair.saved);
      EXPECT_EQ(pair.get(ctx).value(), c.text);
      EXPECT_EQ(Json::parse(read_file(dir.path() / "credentials.json"))[pair.key], Json(c.text));
    }
  }
}

TEST_F(StrategySettings, AnUpdateReplacesTheWholeObject) {
  ASSERT_TRUE(update_strategy_settings(ctx, Json{{"maxOpen", 3}, {"stopLossPct", 2}}).ok());
  ASSERT_TRUE(update_strategy_settings(ctx, Json{{"takeProfitPct", 4.5}}).ok());
  EXPECT_EQ(get_strategy_settings(ctx).value(), R"({"takeProfitPct":4.5})");
  AppContext next_process(dir.path());
  EXPECT_EQ(get_strategy_settings(next_process).value(), R"({"takeProfitPct":4.5})");
}

TEST_F(StrategySettings, StoredTextIsAnsweredUnchecked) {
  for (const auto& pair : kPairs) {
    store().set(pair.key, "not json {");
    EXPECT_EQ(pair.get(ctx).value(), "not json {");
  }
}

TEST(StrategySettingsWithoutStore, FailWithTheStoresErrorText) {
  AppContext ctx;
  for (const auto& pair : kPairs) {
    EXPECT_EQ(pair.get(ctx).error(), "Could not determine the application data folder");
    EXPECT_EQ(pair.put(ctx, Json::object()).error(), "Could not determine the application data folder");
  }
}

TEST(StrategySettingsFailingSave, KeepTheNewTextInTheCopy) {
  TempDir dir;
  fs::create_directories(dir.path() / "credentials.json");
  AppContext ctx(dir.path());
  for (const auto& pair : kPairs) {
    Outcome<std::string> saved = pair.put(ctx, Json{{"maxOpen", 1}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(),
              "Could not read the settings file " + (dir.path() / "credentials.json").string() + ": Is a directory");
    EXPECT_EQ(pair.get(ctx).value(), R"({"maxOpen":1})");
  }
}

}  // namespace
}  // namespace korvex
