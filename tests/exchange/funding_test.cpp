/*
 * Tests ensure_funding, which tops up a USDT balance to a required amount from the sources it is
 * given. Each case queues a balance reply and any order replies on the fake exchange. It then
 * checks the returned status, the exact order bodies posted and the lines written to the bot log.
 * The fixture supplies the context, the fake and helpers such as row, balance, order_bodies and
 * logged. In paper mode no request is made, and the cases show "CASH" converting USD to USDT and
 * "CONVERT" selling the lowest-profit holding, with CASH tried first whatever the order given.
 */
#include "exchange/funding.hpp"

#include <gtest/gtest.h>

#include "trading_fixture.hpp"

namespace korvex::testing {
namespace {

using Funding = TradingTest;

// Builds an order reply the venue refused: top-level code "1" and one data item with a nonzero
// sCode, whose sMsg the log later shows after "Order failed (instId): ".
FakeReply refused(const std::string& reason) {
  return FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sCode", "51008"}, {"sMsg", reason}}})}});
}

// Paper mode reports success even for a million USDT, and the fake records no request at all, so
// not even the balance is read.
TEST_F(Funding, PaperModeFundsEverythingWithoutARequest) {
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  EXPECT_TRUE(ensure_funding(ctx, fake.keys(), {"CASH", "CONVERT"}, 1e6).ok());
  EXPECT_TRUE(fake.requests().empty());
}

// Each case asks for 25 USDT against 10 held in most rows, so the shortfall is 15; the ETH sale
// size 0.154639 is 15 / 97, the value of one ETH in its row.
TEST_F(Funding, SourcesInTurn) {
  // The fourth field acts as cost per unit: 97 against 100 gives the -3 % logged, and SOL's 108
  // over 10 units at cost 10 gives +8 %.
  const Json eth_down3 = row("ETH", "1", "97", "100");   // -3 %
  const Json sol_up8 = row("SOL", "10", "108", "10");    // +8 %
  // DOGE's value of 10 is below the 15 shortfall, so it is never sold despite having the lowest
  // PnL.
  const Json doge_down50 = row("DOGE", "100", "10", "0.2");  // worth less than the shortfall
  // With no cost there is no PnL, which keeps ADA out of the candidates.
  const Json ada_no_cost = row("ADA", "100", "50", "");
  const std::string eth_sale =
      R"({"side":"sell","instId":"ETH-USDT","tdMode":"cash","ordType":"market","sz":"0.154639","tgtCcy":"base_ccy"})";
  // The USD conversion spends exactly the shortfall as quote currency, 15 USD here.
  const std::string usd_buy =
      R"({"side":"buy","instId":"USDT-USD","tdMode":"cash","ordType":"market","sz":"15","tgtCcy":"quote_ccy"})";
  const char* insufficient = "Insufficient funds (Need $25.00 USDT).";

  struct Case {
    const char* what;
    std::vector<std::string> sources;
    Json rows;
    std::vector<FakeReply> orders;
    const char* error;  // nullptr: funded
    std::vector<std::string> bodies;
    std::vector<std::string> log;
  } cases[] = {
      {"enough USDT", {"CASH", "CONVERT"}, Json::array({row("USDT", "25", "25")}), {}, nullptr, {}, {}},
      {"the default list funds nothing", {"USDT"}, Json::array({row("USDT", "10", "10"), row("USD", "100", "100")}), {},
       insufficient, {}, {}},
      {"names match exactly", {"cash", "convert"}, Json::array({row("USDT", "10", "10"), row("USD", "100", "100")}), {},
       insufficient, {}, {}},
      {"CASH before CONVERT whatever the list's order", {"CONVERT", "CASH"},
       Json::array({row("USDT", "10", "10"), row("USD", "20", "20"), eth_down3}), {FakeReply::okx(Json::array())},
       nullptr, {usd_buy}, {"🏦 Funding trade: Converting $15.00 USD to USDT"}},
      {"too little USD is skipped silently", {"CASH"}, Json::array({row("USDT", "10", "10"), row("USD", "14", "14")}),
       {}, insufficient, {}, {}},
      {"the lowest profit with a known cost and enough value is sold", {"CONVERT"},
       Json::array({row("USDT", "10", "10"), sol_up8, doge_down50, ada_no_cost, eth_down3, row("USD", "1000", "1000")}),
       {FakeReply::okx(Json::array())}, nullptr, {eth_sale},
       {"♻️ Funding trade: Auto-selling $15.00 of ETH (PnL -3.00%)"}},
      {"the earlier of two equal holdings", {"CONVERT"},
       Json::array({row("USDT", "10", "10"), row("ETH", "1", "97", "100"), row("BNB", "1", "97", "100")}),
       {FakeReply::okx(Json::array())}, nullptr, {eth_sale},
       {"♻️ Funding trade: Auto-selling $15.00 of ETH (PnL -3.00%)"}},
      {"a refused conversion falls through to the sale", {"CASH", "CONVERT"},
       Json::array({row("USDT", "10", "10"), row("USD", "20", "20"), eth_down3}),
       {refused("Insufficient USD"), FakeReply::okx(Json::array())}, nullptr, {usd_buy, eth_sale},
       {"🏦 Funding trade: Converting $15.00 USD to USDT",
        "⚠️ Failed to auto-convert USD: Order failed (USDT-USD): Insufficient USD",
        "♻️ Funding trade: Auto-selling $15.00 of ETH (PnL -3.00%)"}},
      {"a refused sale ends in the shortfall text", {"CONVERT"}, Json::array({row("USDT", "10", "10"), eth_down3}),
       {refused("Order size below lot")}, insufficient, {eth_sale},
       {"♻️ Funding trade: Auto-selling $15.00 of ETH (PnL -3.00%)",
        "⚠️ Failed to auto-convert ETH: Order failed (ETH-USDT): Order size below lot"}},
      {"no candidate", {"CONVERT"}, Json::array({row("USDT", "10", "10"), doge_down50, ada_no_cost, row("USD", "99", "99")}),
       {}, insufficient, {}, {}},
      {"a holding in profit when it is the only candidate", {"CONVERT"},
       Json::array({row("USDT", "10", "10"), sol_up8, doge_down50}), {FakeReply::okx(Json::array())}, nullptr,
       {R"({"side":"sell","instId":"SOL-USDT","tdMode":"cash","ordType":"market","sz":"1.388889","tgtCcy":"base_ccy"})"},
       {"♻️ Funding trade: Auto-selling $15.00 of SOL (PnL 8.00%)"}},
      {"no rows at all", {"CASH", "CONVERT"}, Json::array(), {}, "Insufficient funds (Need $25.00 USDT).", {}, {}},
  };
  for (const Case& c : cases) {
    fake.clear_requests();
    // A fresh log of 200 lines for each case, so logged() shows only what this case wrote.
    ctx.bot_log.with([](auto& log) { log = BoundedList<std::string>(200); });
    fake.enqueue(Venue::us, kBalancePath, balance(c.rows));
    // Order replies are consumed in queue order, one per order the attempt sends; a case with none
    // expects no order to go out.
    for (const FakeReply& reply : c.orders) fake.enqueue(Venue::us, kOrderPath, reply);

    // 25 is the USDT target, not the shortfall; the shortfall comes from the balance read.
    Status funded = ensure_funding(ctx, fake.keys(), c.sources, 25);
    if (c.error) {
      EXPECT_EQ(funded.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(funded.ok()) << c.what << ": " << funded.error();
    }
    // Bodies are checked for failing cases too, since a refused order was still sent.
    EXPECT_EQ(order_bodies(), c.bodies) << c.what;
    EXPECT_EQ(logged(), c.log) << c.what;
  }
}

TEST_F(Funding, ConversionsKeepTheBooksOfWhatRemains) {
  // Records ETH as bought at 100, the cost basis the later partial sale must leave in place.
  hold("ETH", 100);
  fake.enqueue(Venue::us, kBalancePath,
               balance(Json::array({row("USDT", "10", "10"), row("USD", "20", "20"), row("ETH", "1", "97", "100")})));
  fake.enqueue(Venue::us, kOrderPath, FakeReply::okx(Json::array({Json{{"ordId", "1"}}})));
  // CASH only: the 15 USD conversion.
  ASSERT_TRUE(ensure_funding(ctx, fake.keys(), {"CASH"}, 25).ok());

  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "10", "10"), row("ETH", "1", "97", "100")})));
  fake.enqueue(Venue::us, kOrderPath, FakeReply::okx(Json::array({Json{{"ordId", "2"}}})));
  // CONVERT only: sells 15 worth of the 97 ETH, so part of the holding remains.
  ASSERT_TRUE(ensure_funding(ctx, fake.keys(), {"CONVERT"}, 25).ok());

  // The USD conversion is no coin of ours, and the partial sale leaves ETH's cost basis.
  EXPECT_EQ(entry_prices(), (EntryPrices{{"ETH", 100.0}}));
  EXPECT_EQ(bought(), std::vector<std::string>{"ETH"});
  // Funding orders start no watchers, and no ticker is fetched, since the sale size comes from the
  // balance row alone.
  EXPECT_EQ(ctx.watchers.running(), 0u);
  EXPECT_TRUE(fake.requests_to("/api/v5/market/ticker").empty());
}

TEST_F(Funding, DisabledModeStillReadsTheBalance) {
  ASSERT_TRUE(switch_mode(ctx, "disabled").ok());
  fake.enqueue(Venue::us, kBalancePath, balance(Json::array({row("USDT", "30", "30")})));
  // With 30 USDT held there is nothing to fund, so disabled mode succeeds after only the balance
  // read.
  EXPECT_TRUE(ensure_funding(ctx, fake.keys(), {"CASH", "CONVERT"}, 25).ok());

  fake.enqueue(Venue::us, kBalancePath,
               balance(Json::array({row("USDT", "10", "10"), row("USD", "20", "20"), row("ETH", "1", "97", "100")})));
  // Each source is still tried and logged, and each order fails with "Trading disabled" before
  // leaving, so the call ends in the shortfall text.
  EXPECT_EQ(ensure_funding(ctx, fake.keys(), {"CASH", "CONVERT"}, 25).error(), "Insufficient funds (Need $25.00 USDT).");
  EXPECT_EQ(logged(), (std::vector<std::string>{"🏦 Funding trade: Converting $15.00 USD to USDT",
                                                "⚠️ Failed to auto-convert USD: Trading disabled",
                                                "♻️ Funding trade: Auto-selling $15.00 of ETH (PnL -3.00%)",
                                                "⚠️ Failed to auto-convert ETH: Trading disabled"}));
  EXPECT_TRUE(order_bodies().empty());
  // One balance read per call, two calls.
  EXPECT_EQ(fake.requests_to(kBalancePath).size(), 2u);
}

TEST_F(Funding, ABalanceReadThatFailsEndsIt) {
  // The balance request fails at the transport, ending the call before any source is tried; the
  // transport error follows a fixed prefix.
  ctx.endpoints.us = unreachable();
  std::string error = ensure_funding(ctx, fake.keys(), {"CASH"}, 25).error();
  EXPECT_TRUE(error.starts_with("Balance request failed: ")) << error;
}

}  // namespace
}  // namespace korvex::testing
