#include "state/exchanges.hpp"

#include <gtest/gtest.h>

#include "bookkeeping_fixture.hpp"

namespace korvex {
namespace {

TEST(SupportedExchanges, FiveRecordsInTableAndFieldOrder) {
  AppContext ctx;
  const std::string text = get_supported_exchanges(ctx).value();
  OrderedJson table = OrderedJson::parse(text);
  ASSERT_EQ(table.size(), 5u);
  const std::vector<std::string> ids = {"OKX", "Binance", "Bybit", "Coinbase", "Kraken"};
  const std::vector<std::string> fields = {"id", "name", "requires_passphrase", "us_available",
                                           "referral_link", "logo_emoji", "description"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i]["id"], ids[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : table[i].items()) keys.push_back(key);
    EXPECT_EQ(keys, fields) << ids[i];
    EXPECT_EQ(table[i]["referral_link"].get<std::string>().rfind("https://", 0), 0u) << ids[i];
  }
  EXPECT_EQ(table[0]["requires_passphrase"], true);
  EXPECT_EQ(table[3]["name"], "Coinbase Advanced");
  EXPECT_EQ(table[1]["us_available"], false);
  // Compact, with the emoji as raw UTF-8 rather than escapes.
  EXPECT_EQ(text.rfind(R"([{"id":"OKX","name":"OKX","requires_passphrase":true,"us_available":true,)", 0), 0u);
  EXPECT_NE(text.find(R"("logo_emoji":"⚡","description":"Primary exchange with full spot trading, unified account, and US access."})"),
            std::string::npos);
  for (const char* emoji : {"🟡", "🔶", "🔵", "🟣"}) EXPECT_NE(text.find(emoji), std::string::npos) << emoji;
  EXPECT_EQ(text.find("\\u"), std::string::npos);
}

using ActiveExchange = testing::BookkeepingTest;

TEST_F(ActiveExchange, DefaultsToOkxAndStoresAnyIdentifier) {
  EXPECT_EQ(get_active_exchange(ctx()).value(), "OKX");
  for (const char* id : {"Kraken", "NotInTheTable", ""}) {
    EXPECT_EQ(set_active_exchange(ctx(), id).value(), std::string("Active exchange set to ") + id);
    EXPECT_EQ(get_active_exchange(ctx()).value(), id);
  }
  put("active_exchange", Json(3));
  EXPECT_EQ(get_active_exchange(ctx()).value(), "OKX");
}

using Onboarding = testing::BookkeepingTest;

TEST_F(Onboarding, OnlyAStoredTrueCountsAndItSurvivesARestart) {
  EXPECT_FALSE(check_onboarding_complete(ctx()).value());
  put("onboarding_completed", Json("true"));
  EXPECT_FALSE(check_onboarding_complete(ctx()).value());
  EXPECT_EQ(set_onboarding_complete(ctx()).value(), "Onboarding marked complete");
  EXPECT_TRUE(check_onboarding_complete(ctx()).value());
  EXPECT_EQ(*stored("onboarding_completed"), Json(true));
  restart();
  EXPECT_TRUE(check_onboarding_complete(ctx()).value());
}

TEST(ExchangeSettingsWithoutStore, ReadersAnswerDefaultsAndWritersFail) {
  AppContext ctx;
  const std::string store_error = ctx.open_settings().error();
  EXPECT_EQ(get_active_exchange(ctx).value(), "OKX");
  EXPECT_FALSE(check_onboarding_complete(ctx).value());
  EXPECT_EQ(set_active_exchange(ctx, "Kraken").error(), store_error);
  EXPECT_EQ(set_onboarding_complete(ctx).error(), store_error);
}

TEST(ExchangeSettingsSaveFailure, WritersFailWithTheStoreText) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "blocked", "");
  AppContext ctx(dir.path() / "blocked");
  Outcome<std::string> set = set_active_exchange(ctx, "Kraken");
  ASSERT_FALSE(set.ok());
  EXPECT_FALSE(set.error().empty());
  EXPECT_FALSE(set_onboarding_complete(ctx).ok());
}

}  // namespace
}  // namespace korvex
