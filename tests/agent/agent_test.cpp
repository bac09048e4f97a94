#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_strategies.hpp"
#include "engine/scan_fixture.hpp"
#include "platform/unicode.hpp"
#include "state/process_state.hpp"

namespace korvex::testing {
namespace {

TEST(UnicodeWords, SplitAtRunsOfEveryWhiteSpaceCharacter) {
  // Each of these separates words; runs of them make one gap.
  const char* const separators[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
      "\u3000"};
  for (const char* gap : separators) {
    SCOPED_TRACE(::testing::PrintToString(std::string(gap)));
    const std::string text = std::string(gap) + "buy" + gap + gap + "SOL" + " " + gap + "20" + gap;
    std::vector<std::string_view> words = split_unicode_words(text);
    EXPECT_EQ(words, (std::vector<std::string_view>{"buy", "SOL", "20"}));
  }
}

TEST(UnicodeWords, KeepEverythingElseInsideWords) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \u3000\n", {}},
      {"zero-width space is no white space", "buy\u200BSOL", {"buy\u200BSOL"}},
      {"information separators are no white space", "SOL\x1f" "20", {"SOL\x1f" "20"}},
      {"a right-to-left mark stays with its word", "\u200Fbuy SOL", {"\u200Fbuy", "SOL"}},
      {"combining marks stay with their letter", "SO\u0301L 2", {"SO\u0301L", "2"}},
      {"a lone Latin-1 no-break byte is no UTF-8, so no gap", "SOL\xA0 20", {"SOL\xA0", "20"}},
      {"a cut-off sequence before a gap", "20\xE3\x80 x", {"20\xE3\x80", "x"}},
      {"NUL is no white space", std::string("a\0b c", 5), {std::string_view("a\0b", 3), "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split_unicode_words(c.text), c.words);
  }
}

TEST(UnicodeWords, TrimTakesOnlyWhiteSpaceFromTheEnds) {
  struct Case {
    const char* what;
    std::string text;
    std::string_view trimmed;
  } cases[] = {
      {"every kind of white space at both ends", "\u00A0 \u3000\tBTC-USDT\u2028\u00A0\n\u205F", "BTC-USDT"},
      {"inner white space stays", " a\u00A0b ", "a\u00A0b"},
      {"white space only", "\u2000\u200A \u0085", ""},
      {"empty", "", ""},
      {"a zero-width space is no white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"a lone no-break byte is no UTF-8 and stays", "\xA0x \xA0", "\xA0x \xA0"},
      {"a cut-off sequence at the end stays", "x \xE3\x80", "x \xE3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
  }
}

/// The agent against the fake exchange and the fake AI service: an empty account, an
/// empty market, orders accepted without an order id.
class Agent : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    balances(Json::array());
    universe(Json::array());
    accept_orders();
    ai.set_default(FakeAi::completion("From the chat"));
  }

  void forget() {
    fake.clear_requests();
    ai.clear_requests();
    ctx.bot_log.with([](BoundedList<std::string>& log) { log = BoundedList<std::string>(200); });
  }

  /// What the chat service was asked: the user message of each request.
  std::vector<std::string> chat_messages() const {
    std::vector<std::string> asked;
    for (const RecordedRequest& r : ai.requests()) {
      asked.push_back(Json::parse(r.body).at("messages").at(1).at("content").get<std::string>());
    }
    return asked;
  }

  std::size_t requests_to(const char* path) const { return fake.requests_to(path).size(); }

  static std::string order_body(const std::string& side, const std::string& inst_id, const std::string& sz) {
    return R"({"side":")" + side + R"(","instId":")" + inst_id + R"(","tdMode":"cash","ordType":"market","sz":")" +
           sz + R"(","tgtCcy":")" + (side == "buy" ? "quote_ccy" : "base_ccy") + R"("})";
  }
};

enum class Ran { order, refused_order, chat, rotate, panic_sell, run_once, scan };

struct Phrase {
  std::string message;
  Ran ran;
  // For orders: what the exchange is sent.
  std::string side = "";
  std::string inst_id = "";
  std::string sz = "";
  // For the chat, when the wire shows the message otherwise than as typed.
  std::string chat_sees = "";
};

Phrase order(std::string message, std::string side, std::string inst_id, std::string sz) {
  return {std::move(message), Ran::order, std::move(side), std::move(inst_id), std::move(sz)};
}

TEST_F(Agent, EachPhraseRunsItsOneOperation) {
  const Phrase phrases[] = {
      // The trade step.
      order("buy SOL 20", "buy", "SOL-USDT", "20"),
      order("Buy SOL 20", "buy", "SOL-USDT", "5"),  // "Buy" is not the amount keyword as typed
      order("sell eth-usdt 0.1", "sell", "ETH-USDT", "0.1"),
      order("short BTC 0.01", "sell", "BTC-USDT", "0.01"),
      order("buy 10 SOL", "buy", "SOL-USDT", "5"),
      order("buy DOGE 0", "buy", "DOGE-USDT", "5"),
      order("buy DOGE -3", "buy", "DOGE-USDT", "5"),  // DOGE comes before the hyphened -3
      order("sell BTC buy ETH", "buy", "BTC-USDT", "5"),
      order("buyer of ETH", "buy", "ETH-USDT", "5"),
      order("resell XRP", "sell", "XRP-USDT", "5"),
      order("buy ETH-BTC 1", "buy", "ETH-BTC", "1"),
      order("buy - 2", "buy", "-", "2"),  // a lone hyphen is an instrument id
      order("sell ada 3 avax", "sell", "ADA-USDT", "3"),
      order("buy link for 7", "buy", "LINK-USDT", "5"),
      order("buy now 20 MATIC", "buy", "MATIC-USDT", "20"),  // the amount may come first
      // The amount word, passed as typed when it reads as a number above 0.
      order("buy SOL 1e2", "buy", "SOL-USDT", "1e2"),
      order("buy SOL .5", "buy", "SOL-USDT", ".5"),
      order("buy SOL nan", "buy", "SOL-USDT", "5"),
      order("buy SOL 0x10", "buy", "SOL-USDT", "5"),
      order("buy SOL 20abc", "buy", "SOL-USDT", "5"),
      order("buy SOL 1e-999", "buy", "SOL-USDT", "5"),  // reads as 0
      {"buy SOL inf", Ran::refused_order, "buy", "SOL-USDT", "inf"},
      {"buy SOL 1e999", Ran::refused_order, "buy", "SOL-USDT", "1e999"},
      {"buy SOL Infinity", Ran::refused_order, "buy", "SOL-USDT", "Infinity"},
      // No coin named: the chat answers.
      {"please buy me some", Ran::chat},
      {"should I buy SOL?", Ran::chat},
      {"shortly", Ran::chat},
      {"buy SOL, now", Ran::chat},
      // Command words, in their order.
      {"sell all", Ran::panic_sell},
      {"Sell all my coins", Ran::panic_sell},
      {"buy SOL then sell all", Ran::panic_sell},
      {"rotate and sell all", Ran::rotate},
      {"don't panic", Ran::panic_sell},
      {"panicky", Ran::panic_sell},
      {"scan the market", Ran::run_once},
      {"Run Once", Ran::run_once},
      {"scanner", Ran::run_once},
      {"hello", Ran::scan},
      {"", Ran::scan},
      {"-", Ran::scan},
      // White space beyond ASCII, and characters that are not white space.
      order("buy\u00A0SOL\u3000 20", "buy", "SOL-USDT", "20"),
      order("buy\u0085SOL\u202F20\u2029", "buy", "SOL-USDT", "20"),
      order("buy\tSOL\r\n\v\f20", "buy", "SOL-USDT", "20"),
      order("buy\u1680SOL\u200A20\u205F", "buy", "SOL-USDT", "20"),
      {"buy\u200BSOL 20", Ran::chat},
      {"buy SOL\x1f" "20", Ran::chat},
      order("\u200Fbuy SOL 20", "buy", "SOL-USDT", "5"),
      {"buy SO\u0301L 20", Ran::chat},
      // Case mapping: full upper-casing, dotless and dotted i, final sigma, wide letters.
      order("buy ß-usdt 1", "buy", "SS-USDT", "1"),
      order("buy lınk 3", "buy", "LINK-USDT", "3"),
      {"buy lİnk 3", Ran::chat},
      {"PANİC", Ran::scan},  // İ lower-cases to i and a combining dot
      order("buy eth-οδος 2", "buy", "ETH-ΟΔΟΣ", "2"),
      order("BUY ΒΤС-usdt 2", "buy", "ΒΤС-USDT", "5"),  // Greek and Cyrillic look-alikes
      {"ＢＵＹ SOL 20", Ran::scan},
      // Bytes that are not UTF-8 case as U+FFFD; the chat service is sent them replaced.
      order("buy \xFF-usdt 1", "buy", "\uFFFD-USDT", "1"),
      {"buy SOL\xA0 20", Ran::chat, "", "", "", "buy SOL\uFFFD 20"},
  };
  for (const Phrase& p : phrases) {
    SCOPED_TRACE(::testing::PrintToString(p.message));
    forget();
    Outcome<std::string> result = agent_execute(ctx, p.message);
    const std::string answer = result.ok() ? result.value() : "Err: " + result.error();
    std::vector<std::string> log = logged();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Agent command: " + p.message);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Manual RUN ONCE triggered"), p.ran == Ran::run_once ? 1 : 0);

    std::vector<std::string> orders;
    if (p.ran == Ran::order) orders.push_back(order_body(p.side, p.inst_id, p.sz));
    EXPECT_EQ(order_bodies(), orders);
    std::vector<std::string> asked;
    if (p.ran == Ran::chat) asked.push_back(p.chat_sees.empty() ? p.message : p.chat_sees);
    EXPECT_EQ(chat_messages(), asked);
    // Only the rotation reads the market before it trades; the scan reads it as well.
    const bool market = p.ran == Ran::rotate || p.ran == Ran::run_once || p.ran == Ran::scan;
    EXPECT_EQ(requests_to(kTickersPath) > 0, market);

    switch (p.ran) {
      case Ran::order:
        EXPECT_EQ(answer, "Order " + p.side + " " + p.inst_id + " sz=" + p.sz);
        break;
      case Ran::refused_order:
        EXPECT_EQ(answer, "Err: Order not sent (" + p.inst_id + "): the size \"" + p.sz + "\" is not a positive number");
        break;
      case Ran::chat:
        EXPECT_EQ(answer, "From the chat");
        break;
      case Ran::rotate:
        EXPECT_EQ(answer, "Rotate strongest: nothing qualified");
        break;
      case Ran::panic_sell:
        EXPECT_EQ(answer, "No open positions to sell");
        break;
      case Ran::run_once:
      case Ran::scan:
        EXPECT_EQ(answer, "Analyzed signals: no trades");
        break;
    }
  }
}

TEST_F(Agent, PassesFailuresOnUnchanged) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
    std::string failure;
  } cases[] = {
      {"the placer without keys", [&] { store().remove("api_keys"); }, "buy SOL 20", "No API keys found"},
      {"the scan without keys", [&] { store().remove("api_keys"); }, "hello",
       "No API keys configured. Add keys in Settings."},
      {"the chat's service error", [&] { ai.enqueue(FakeAi::error(429, "slow down")); }, "buy me a coin",
       "OpenRouter error: status 429 Too Many Requests"},
      {"the exchange refusing the instrument", [&] {
         fake.enqueue(Venue::us, kOrderPath,
                      FakeReply::json(Json{{"code", "1"},
                                           {"data", Json::array({Json{{"sCode", "51001"},
                                                                      {"sMsg", "Instrument ID does not exist"}}})}}));
       },
       "buy - 1", "Order failed (-): Instrument ID does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_keys();
    forget();
    c.arrange();
    Outcome<std::string> result = agent_execute(ctx, c.message);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.failure);
    // The agent adds no line of its own beyond the command.
    std::vector<std::string> log = logged();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Agent command: " + c.message);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Agent", 0) == 0; }), 1);
  }
}

TEST_F(Agent, AnInstrumentWordStaysOneValueOnTheWire) {
  // A hyphened word goes to the exchange unchecked, but only ever as one escaped value.
  const std::string word = "sol&instType=SWAP#\",\"sz\":\"9999-usdt";
  const std::string inst_id = "SOL&INSTTYPE=SWAP#\",\"SZ\":\"9999-USDT";
  Outcome<std::string> result = agent_execute(ctx, "buy " + word + " 1");
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<std::string> bodies = order_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  Json expected = Json::parse(R"({"side":"buy","tdMode":"cash","ordType":"market","sz":"1","tgtCcy":"quote_ccy"})");
  expected["instId"] = inst_id;
  EXPECT_EQ(Json::parse(bodies[0]), expected);
  // The price lookup after the buy carries it as one query value.
  std::vector<RecordedRequest> price = fake.requests_to("/api/v5/market/ticker");
  ASSERT_EQ(price.size(), 1u);
  EXPECT_EQ(price[0].path_and_query().find('#'), std::string::npos) << price[0].target;
  EXPECT_EQ(price[0].path_and_query().find("&INSTTYPE"), std::string::npos) << price[0].target;

  // A control character inside the word stops the order before any request.
  forget();
  result = agent_execute(ctx, "buy eth-\x01usdt 1");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Request not sent: a value holds a control character");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Agent, DontPanicSellsEveryHolding) {
  // The words are matched, not understood: the hazard is the documented behaviour.
  balances(Json::array({row("SOL", "2", "300"), row("USDT", "50", "50")}));
  Outcome<std::string> result = agent_execute(ctx, "don't panic");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(order_bodies(), std::vector<std::string>{order_body("sell", "SOL-USDT", "2.00000000")});
}

TEST_F(Agent, HelloRunsAScanThatBuys) {
  balances(Json::array({row("USDT", "1000", "1000")}));
  universe(six_rising());
  Outcome<std::string> result = agent_execute(ctx, "hello");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(bought_ids().empty()) << result.value();
  EXPECT_NE(result.value().find("AAA-USDT"), std::string::npos) << result.value();
}

}  // namespace
}  // namespace korvex::testing
