// A buy decided on balances read earlier is checked again, with its coin claimed, just
// before its order: another path may have bought the coin, or filled the open-position
// limit, since.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/portfolio_ops.hpp"
#include "engine/scan_cycle.hpp"
#include "scan_fixture.hpp"

namespace korvex::testing {
namespace {

bool holds_universe(const RecordedRequest& r) { return r.path() == "/api/v5/market/tickers"; }
bool holds_balance(const RecordedRequest& r) { return r.path() == "/api/v5/account/balance"; }
bool holds_order(const RecordedRequest& r) { return r.path() == "/api/v5/trade/order" && r.method == "POST"; }

class BuyRecheckConcurrency : public ScanTest {
 protected:
  BuyRecheckConcurrency() {
    balances(Json::array({row("USDT", "1000", "1000")}));
    accept_orders();
  }

  /// Runs `first` on a thread of its own until the fake holds its request that `holds`,
  /// runs `second` meanwhile, then lets the first go on. Answers both results.
  std::pair<std::string, std::string> overlap(std::function<Outcome<std::string>()> first,
                                              bool (*holds)(const RecordedRequest&),
                                              const std::function<void()>& between,
                                              const std::function<Outcome<std::string>()>& second) {
    held.arm(holds);
    std::string first_result;
    std::thread worker([&] {
      Outcome<std::string> r = first();
      first_result = r.ok() ? r.value() : "failed: " + r.error();
    });
    std::string second_result = "not run";
    if (held.wait_held()) {
      between();
      Outcome<std::string> r = second();
      second_result = r.ok() ? r.value() : "failed: " + r.error();
    }
    held.release();
    worker.join();
    EXPECT_TRUE(held.released_in_time());
    return {first_result, second_result};
  }
};

// The first buyer read the balances, then waited for its market list; a scan meanwhile
// bought SOL. Before, the first bought SOL again.
TEST_F(BuyRecheckConcurrency, ACoinIsNotBoughtAgainByABuyerThatReadTheBalancesBefore) {
  universe(Json::array({tick("SOL-USDT", "105", "100", "100000")}));
  ai.set_default(FakeAi::completion("SOL-USDT"));
  struct Case {
    const char* what;
    Json settings;
    std::function<Outcome<std::string>()> first;
    bool (*holds)(const RecordedRequest&);
    std::string first_result;
    std::string line;  // the skip in the bot log, or empty
  } cases[] = {
      {"a fallback scan", Json::object(), [&] { return run_scan_cycle(ctx); }, holds_universe,
       "Analyzed signals: no trades", "⏭️ SKIP SOL-USDT: bought elsewhere since the balances were read"},
      {"the AI engine", Json{{"botEngine", "ai"}}, [&] { return run_scan_cycle(ctx); }, holds_universe,
       "Analyzed signals: no trades",
       "🤖 AI Engine: Skipped SOL-USDT — bought elsewhere since the balances were read."},
      {"a rotation", Json::object(), [&] { return rotate_strongest(ctx); }, holds_balance,
       "Rotate strongest: SOL-USDT: Skipped: bought elsewhere since the balances were read", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    strategy(c.settings);
    // The first path has read its settings once its request is held; the scan in
    // between uses the fallback engine.
    auto [first, second] = overlap(c.first, c.holds, [&] { strategy(Json::object()); },
                                   [&] { return run_scan_cycle(ctx); });
    EXPECT_EQ(second, "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00");
    EXPECT_EQ(first, c.first_result);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged_line(c.line));
    }
    EXPECT_EQ(bought_ids(), std::vector<std::string>{"SOL-USDT"});
  }
}

// maxOpen 1 and nothing held: two overlapping scans see different markets. Before, one
// bought SOL and the other ETH.
TEST_F(BuyRecheckConcurrency, OverlappingScansKeepTheOpenPositionLimit) {
  strategy(Json{{"maxOpen", 1}});
  const Json sol = Json::array({tick("SOL-USDT", "105", "100", "100000")});
  const Json eth = Json::array({tick("ETH-USDT", "105", "100", "100000")});
  struct Case {
    const char* what;
    bool (*holds)(const RecordedRequest&);
    std::string first_result;
    std::string second_result;
  } cases[] = {
      // The first's market list is answered after the second scan's.
      {"the other scan bought since the balances were read", holds_universe, "Analyzed signals: no trades",
       "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00"},
      // The first passed its check and waits for its order's answer.
      {"the other scan's buy is under way", holds_order, "Analyzed signals: ✅ Order buy SOL-USDT sz=100.00",
       "Analyzed signals: no trades"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    // Whichever market list is answered first shows SOL.
    fake.enqueue(Venue::global, kTickersPath, FakeReply::okx(sol));
    fake.enqueue(Venue::global, kTickersPath, FakeReply::okx(eth));
    auto [first, second] = overlap([&] { return run_scan_cycle(ctx); }, c.holds, [] {},
                                   [&] { return run_scan_cycle(ctx); });
    EXPECT_EQ(first, c.first_result);
    EXPECT_EQ(second, c.second_result);
    EXPECT_TRUE(logged_line("⏭️ SKIP ETH-USDT: open-position limit reached by another scan"));
    EXPECT_EQ(bought_ids(), std::vector<std::string>{"SOL-USDT"});
  }
}

}  // namespace
}  // namespace korvex::testing
