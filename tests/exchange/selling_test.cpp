#include "exchange/selling.hpp"

#include <gtest/gtest.h>

#include "trading_fixture.hpp"

namespace korvex::testing {
namespace {

constexpr const char* kPendingPath = "/api/v5/trade/orders-pending";
constexpr const char* kCancelPath = "/api/v5/trade/cancel-order";

TEST(FormatOrderSize, FollowsTheDecimalsOfTheLot) {
  struct Case {
    double amount, lot;
    const char* size;
  } cases[] = {
      {1.23456789, 0.0001, "1.2345"},   // rounded down, not to nearest
      {1.3, 0.25, "1.30"},              // the lot's decimals, not its multiples
      {25.7, 10, "25"},
      {3.99, 1, "3"},
      {2.0 / 3.0, 0, "0.66666667"},     // no lot: eight decimals, rounded to nearest
      {2, 0, "2"},
      {0.5, 0, "0.5"},
      {0.5, -1, "0.5"},
      {1.123456789, 0.00000001, "1.12345678"},
      {0.00001, 0.00000001, "0.00001000"},
      {7.5, 0.5, "7.5"},
      {0, 0.001, "0.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_order_size(c.amount, c.lot), c.size) << c.amount << " lot " << c.lot;
  }
}

class Selling : public TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    fake.set_default(Venue::us, "/api/v5/public/instruments",
                     FakeReply::okx(Json::array({Json{{"instId", "BTC-USDT"}, {"minSz", "0.001"}, {"lotSz", "0.0001"}}})));
  }

  std::vector<std::string> cancel_bodies() const {
    std::vector<std::string> bodies;
    for (const RecordedRequest& r : fake.requests_to(kCancelPath)) bodies.push_back(r.body);
    return bodies;
  }

  static std::string sale_of(const std::string& sz) {
    return R"({"side":"sell","instId":"BTC-USDT","tdMode":"cash","ordType":"market","sz":")" + sz +
           R"(","tgtCcy":"base_ccy"})";
  }

  static FakeReply refused(const std::string& reason) {
    return FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sCode", "51020"}, {"sMsg", reason}}})}});
  }

  static FakeReply pending_orders() {
    return FakeReply::okx(Json::array({Json{{"instId", "BTC-USDT"}, {"ordId", "101"}, {"sz", "0.002"}},
                                       Json{{"instId", "ETH-USDT"}, {"ordId", "102"}},
                                       Json{{"instId", "BTC-USDT"}, {"ordId", "103"}}}));
  }
};

const char* const kCancel101 = R"({"instId":"BTC-USDT","ordId":"101"})";
const char* const kCancel103 = R"({"instId":"BTC-USDT","ordId":"103"})";

TEST_F(Selling, AnAmountAtTheMinimumIsSoldAtOnce) {
  EXPECT_EQ(sell_position(ctx, fake.keys(), "BTC-USDT", 0.001).value(), "Order sell BTC-USDT sz=0.0010");
  EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("0.0010")});
  EXPECT_TRUE(fake.requests_to(kPendingPath).empty());
  EXPECT_TRUE(fake.requests_to(kBalancePath).empty());
}

TEST_F(Selling, BelowTheMinimumFreesHeldOrdersAndReadsTheBalanceAgain) {
  fake.enqueue(Venue::us, kPendingPath, pending_orders());
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("BTC", "0.00234567", "150")})));
  EXPECT_EQ(sell_position(ctx, fake.keys(), "BTC-USDT", 0.0004).value(), "Order sell BTC-USDT sz=0.0023");

  auto pending = fake.requests_to(kPendingPath);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].target, "/api/v5/trade/orders-pending?instType=SPOT&instId=BTC-USDT");
  // Only this instrument's orders are cancelled, each by its id.
  EXPECT_EQ(cancel_bodies(), (std::vector<std::string>{kCancel101, kCancel103}));
  EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("0.0023")});
}

TEST_F(Selling, StillBelowTheMinimumIsBlocked) {
  struct Case {
    const char* what;
    FakeReply balance;
    double amount;
    const char* held;
  } cases[] = {
      {"the fresh row is still too small", balance(Json::array({row("BTC", "0.0005", "30")})), 0.0004, "0.0005"},
      {"the coin has no row", balance(Json::array({row("btc", "5", "300000")})), 0.00001, "0.0000"},
      {"the balance read fails", FakeReply::html(), 0.00049, "0.0005"},
  };
  for (const Case& c : cases) {
    ctx.bot_log.with([](auto& log) { log = BoundedList<std::string>(200); });
    fake.enqueue(Venue::us, kBalancePath, c.balance);
    const std::string message = std::string("Order blocked (BTC-USDT): Held amount ") + c.held +
                                " < OKX minSz requirement (0.0010). Sell manually or convert via exchange.";
    EXPECT_EQ(sell_position(ctx, fake.keys(), "BTC-USDT", c.amount).error(), message) << c.what;
    EXPECT_EQ(logged(), std::vector<std::string>{"⚠️ " + message}) << c.what;
  }
  EXPECT_TRUE(order_bodies().empty());
  EXPECT_EQ(fake.requests_to(kPendingPath).size(), 3u);
}

TEST_F(Selling, AnAmountRefusalIsRetriedOnceWithTheFreshBalance) {
  fake.enqueue(Venue::us, kOrderPath, refused("Your order amount is below the minimum order amount"));
  fake.enqueue(Venue::us, kPendingPath, pending_orders());
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("BTC", "0.0042", "250")})));
  fake.enqueue(Venue::us, kOrderPath, refused("Insufficient balance"));
  EXPECT_EQ(sell_position(ctx, fake.keys(), "BTC-USDT", 0.005).error(), "Order failed (BTC-USDT): Insufficient balance");
  EXPECT_EQ(order_bodies(), (std::vector<std::string>{sale_of("0.0050"), sale_of("0.0042")}));
  EXPECT_EQ(cancel_bodies(), (std::vector<std::string>{kCancel101, kCancel103}));
}

TEST_F(Selling, NoRetryWithoutTheMarkerOrAFreshAmount) {
  struct Case {
    const char* what;
    const char* reason;
    std::optional<FakeReply> balance;  // read only on a retry
    size_t orders;
  } cases[] = {
      {"a capital O is no marker", "Order amount too small", {}, 1},
      {"another refusal", "Insufficient balance", {}, 1},
      {"the fresh amount is below the minimum", "order amount too small", balance(Json::array({row("BTC", "0.0009", "60")})),
       1},
      {"the fresh read fails", "order amount too small", FakeReply::html(), 1},
  };
  for (const Case& c : cases) {
    fake.clear_requests();
    fake.enqueue(Venue::us, kOrderPath, refused(c.reason));
    if (c.balance) fake.enqueue(Venue::us, kBalancePath, *c.balance);
    EXPECT_EQ(sell_position(ctx, fake.keys(), "BTC-USDT", 0.005).error(), std::string("Order failed (BTC-USDT): ") + c.reason)
        << c.what;
    EXPECT_EQ(order_bodies().size(), c.orders) << c.what;
    EXPECT_EQ(fake.requests_to(kBalancePath).size(), c.balance ? 1u : 0u) << c.what;
  }
}

TEST_F(Selling, PaperAndDisabledModesCancelNothing) {
  for (const char* mode : {"paper", "disabled"}) {
    fake.clear_requests();
    ASSERT_TRUE(switch_mode(ctx, mode).ok());
    fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("BTC", "0.002", "120")})));
    Outcome<std::string> sold = sell_position(ctx, fake.keys(), "BTC-USDT", 0.0004);
    if (std::string(mode) == "paper") {
      EXPECT_EQ(sold.value(), "[PAPER] sell BTC-USDT sz=0.0020");
    } else {
      EXPECT_EQ(sold.error(), "Trading disabled");
    }
    EXPECT_TRUE(fake.requests_to(kPendingPath).empty()) << mode;
    EXPECT_TRUE(fake.requests_to(kCancelPath).empty()) << mode;
    EXPECT_EQ(fake.requests_to(kBalancePath).size(), 1u) << mode;
    EXPECT_TRUE(order_bodies().empty()) << mode;
  }
}

TEST_F(Selling, CancellationOutcomesAreIgnored) {
  fake.enqueue(Venue::us, kPendingPath, FakeReply::okx_error("50113", "Invalid sign", 401));
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("BTC", "0.002", "120")})));
  EXPECT_TRUE(sell_position(ctx, fake.keys(), "BTC-USDT", 0.0001).ok());

  fake.enqueue(Venue::us, kPendingPath, pending_orders());
  fake.enqueue(Venue::us, kCancelPath, FakeReply::connection_reset());
  fake.enqueue(Venue::us, kCancelPath, FakeReply::html());
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("BTC", "0.002", "120")})));
  EXPECT_TRUE(sell_position(ctx, fake.keys(), "BTC-USDT", 0.0001).ok());
  EXPECT_EQ(cancel_bodies(), (std::vector<std::string>{kCancel101, kCancel103}));
  EXPECT_EQ(order_bodies().size(), 2u);
}

}  // namespace
}  // namespace korvex::testing
