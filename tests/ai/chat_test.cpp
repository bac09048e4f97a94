/*
 * Tests chat_ai against the ScanTest fixture's fake AI service `ai` and fake exchange `fake`. Each
 * case queues scripted replies, calls chat_ai, then checks the returned Outcome and the requests
 * the fakes recorded. The cases cover the exact body and headers sent, how the stored key reaches
 * the Authorization header, the account context gathered when exchange keys exist, and how every
 * reply shape maps to a value or an error text. They also cover the time limit, failures before
 * any request, and the same command reached through the window and HTTP dispatchers.
 */
#include "ai/chat.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/api_dispatcher.hpp"
#include "commands/window_dispatcher.hpp"
#include "engine/scan_fixture.hpp"
#include "state/key_commands.hpp"

namespace korvex::testing {
namespace {

// The empty override runs instead of ScanTest's SetUp, so a case that wants exchange keys calls
// store_keys itself.
class ChatAi : public ScanTest {
 protected:
  // Most cases need no exchange keys: the context then needs no exchange request.
  void SetUp() override {}
};

// The expected body shows object keys in ascending order (messages before model, content before
// role). It also shows the context escaped twice: once when the context object becomes text inside
// the system prompt, and again when that prompt becomes a JSON string.
TEST_F(ChatAi, TheRequestByteForByte) {
  ASSERT_TRUE(save_openrouter_key(ctx, "sk-or-test").ok());
  ASSERT_TRUE(switch_mode(ctx, "paper").ok());
  // The emoji must pass through unescaped, while the quotes in the log entry come out escaped at
  // both levels, as \\\" in the body. The entry is stored with a bracketed time prefix.
  append_bot_log(ctx, "🤖 said \"hi\"");
  ctx.recent_orders.with([](BoundedList<Json>& list) { list.push(Json{{"symbol", "SOL-USDT"}, {"side", "buy"}}); });
  ai.enqueue(FakeAi::completion("Hold."));

  // The quotes, backslash and newline in the question are escaped only once in the user message,
  // unlike the doubly escaped context.
  Outcome<std::string> reply = chat_ai(ctx, "Should I \"buy\"\\\nnow?");

  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), "Hold.");
  std::vector<RecordedRequest> sent = ai.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(sent[0].body,
            R"({"messages":[{"content":"You are an AI crypto trader assistant for a live OKX US account. Use the )"
            R"(provided account context to answer accurately. Context: {\"botLog\":[\"[08:09:10] 🤖 said \\\"hi\\\"\"],)"
            R"(\"mode\":\"paper\",\"portfolio\":{},\"positions\":[],\"recentTrades\":[{\"side\":\"buy\",)"
            R"(\"symbol\":\"SOL-USDT\"}]}","role":"system"},{"content":"Should I \"buy\"\\\nnow?","role":"user"}],)"
            R"("model":"openai/gpt-4o-mini"})");
  // Any other header the request carries is ignored; only these two are compared, in the order
  // they were sent.
  std::vector<std::string> ours;
  for (const auto& [name, value] : sent[0].headers) {
    if (name == "Authorization" || name == "Content-Type") ours.push_back(name + ": " + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization: Bearer sk-or-test", "Content-Type: application/json"}));
  // Nothing but the exchange's own state went into the context: no keys, so no request.
  EXPECT_TRUE(fake.requests().empty());
}

// A stored value that is not text, such as the number 5, is sent the same way as no key at all.
TEST_F(ChatAi, TheServiceKeyInTheHeader) {
  struct Case {
    const char* what;
    std::function<void()> store;
    const char* header_line;  // as it stands on the wire
  } cases[] = {
      {"no key stored", [] {}, "\r\nAuthorization: Bearer MOCK_KEY\r\n"},
      {"an empty key", [&] { ASSERT_TRUE(save_openrouter_key(ctx, "").ok()); }, "\r\nAuthorization: Bearer \r\n"},
      {"a key", [&] { ASSERT_TRUE(save_openrouter_key(ctx, "sk-or-v1-abc").ok()); },
       "\r\nAuthorization: Bearer sk-or-v1-abc\r\n"},
      {"a key of the wrong form", [&] { store().set("openrouter_key", Json(5)); },
       "\r\nAuthorization: Bearer MOCK_KEY\r\n"},
      {"a tab inside the key", [&] { ASSERT_TRUE(save_openrouter_key(ctx, "sk\tx").ok()); },
       "\r\nAuthorization: Bearer sk\tx\r\n"},
  };
  // Each case starts with no key in the store and an empty request log, so one case's key cannot
  // carry into the next.
  for (const Case& c : cases) {
    store().remove("openrouter_key");
    ai.clear_requests();
    c.store();
    EXPECT_TRUE(chat_ai(ctx, "hi").ok()) << c.what;
    ASSERT_EQ(ai.requests().size(), 1u) << c.what;
    // The header is matched in the raw head with its surrounding CRLFs, so only an exact value
    // passes, and a tab in the key must survive byte for byte.
    EXPECT_NE(ai.requests()[0].raw_head.find(c.header_line), std::string::npos) << c.what << "\n"
                                                                                 << ai.requests()[0].raw_head;
  }
}

// A key holding CR LF would add a header line, so chat_ai must fail before anything is sent, and
// its error text must not repeat the key.
TEST_F(ChatAi, AKeyThatCouldWriteHeadersIsNeverSent) {
  ASSERT_TRUE(save_openrouter_key(ctx, "sk-secret\r\nX-Injected: 1").ok());
  Outcome<std::string> reply = chat_ai(ctx, "hi");
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with("OpenRouter request failed: ")) << reply.error();
  EXPECT_EQ(reply.error().find("sk-secret"), std::string::npos);
  EXPECT_TRUE(ai.requests().empty());
}

// With stored keys the context comes from the exchange: mode reads live, portfolio carries the
// total, and positions holds the exchange's reply with its code and data list.
TEST_F(ChatAi, WithExchangeKeysTheContextCarriesTheAccount) {
  store_keys();
  ASSERT_TRUE(chat_ai(ctx, "hi").ok());
  Json body = Json::parse(ai.requests().at(0).body);
  const std::string system = body["messages"][0]["content"].get<std::string>();
  // The + 9 skips the nine characters of "Context: ", leaving only the serialized context.
  const std::string context = system.substr(system.find("Context: ") + 9);
  Json parsed = Json::parse(context);
  EXPECT_EQ(parsed["mode"], "live");
  EXPECT_EQ(parsed["portfolio"]["total_usd"], 1650.25);
  EXPECT_EQ(parsed["positions"]["code"], "0");
  EXPECT_EQ(parsed["positions"]["data"].size(), 1u);
  // Members stand in ascending order, whatever order they were gathered in.
  EXPECT_LT(context.find("\"botLog\""), context.find("\"mode\""));
  EXPECT_LT(context.find("\"positions\""), context.find("\"recentTrades\""));
  // Exactly two balance requests are made while gathering the context for one chat call.
  EXPECT_EQ(fake.requests_to("/api/v5/account/balance").size(), 2u);
}

// A reply that parses as JSON but has no string at choices[0].message.content succeeds with "No
// response", and a body that does not parse fails with the parser's message. A non-2xx status
// fails with the status code and reason phrase, whatever the body holds.
TEST_F(ChatAi, RepliesOfEveryShape) {
  // 10 MB of content must come back whole, showing that no size cap cuts a large reply.
  const std::string ten_mb(10 * 1024 * 1024, 'x');
  // 100,000 levels of nesting must fail cleanly; the expected text shows the parser stopping at
  // depth 128.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  FakeReply nested = FakeReply::empty(200);
  nested.body = deep;
  FakeReply not_utf8 = FakeAi::completion("ok");
  // These two bytes inside the content string are not valid UTF-8, so the parse fails.
  not_utf8.body = "{\"choices\":[{\"message\":{\"content\":\"\xff\xfe\"}}]}";
  FakeReply late = FakeReply::delayed(std::chrono::milliseconds(600), FakeAi::completion("late"));

  struct Case {
    const char* what;
    FakeReply reply;
    bool ok;
    std::string text;  // the reply, or the failure text (a prefix for the client's own texts)
    bool prefix = false;
  } cases[] = {
      {"a completion", FakeAi::completion("BTC-USDT"), true, "BTC-USDT"},
      {"an empty content", FakeAi::completion(""), true, ""},
      {"10 MB of content", FakeAi::completion(ten_mb), true, ten_mb},
      {"content null", FakeReply::json(Json::parse(R"({"choices":[{"message":{"content":null}}]})")), true,
       "No response"},
      {"content a number", FakeReply::json(Json::parse(R"({"choices":[{"message":{"content":5}}]})")), true,
       "No response"},
      {"no content", FakeReply::json(Json::parse(R"({"choices":[{"message":{}}]})")), true, "No response"},
      {"no message", FakeReply::json(Json::parse(R"({"choices":[{}]})")), true, "No response"},
      {"empty choices", FakeReply::json(Json::parse(R"({"choices":[]})")), true, "No response"},
      {"choices not a list", FakeReply::json(Json::parse(R"({"choices":{"0":1}})")), true, "No response"},
      {"an error object with status 200", FakeAi::error(200, "busy"), true, "No response"},
      {"a JSON list", FakeReply::json(Json::array()), true, "No response"},
      {"HTML with status 200", FakeReply::html(200), false, "expected value at line 1 column 1"},
      {"an empty body", FakeReply::empty(200), false, "EOF while parsing a value at line 1 column 0"},
      {"arrays nested 100,000 deep", nested, false,
       "recursion limit exceeded at line 1 column 128"},
      {"bytes that are not UTF-8", not_utf8, false, "invalid unicode code point", true},
      {"too many requests", FakeAi::error(429, "Rate limit exceeded"), false,
       "OpenRouter error: status 429 Too Many Requests"},
      {"unauthorized", FakeAi::error(401, "User not found."), false, "OpenRouter error: status 401 Unauthorized"},
      {"a status without a phrase", FakeReply::empty(599), false, "OpenRouter error: status 599 <unknown status code>"},
      {"an HTML gateway error", FakeReply::html(502), false, "OpenRouter error: status 502 Bad Gateway"},
      {"a reset connection", FakeReply::connection_reset(), false, "OpenRouter request failed: ", true},
  };
  // Each row queues exactly one reply and makes one call. Prefix rows compare only the start,
  // because the rest of the text is the client's own.
  for (const Case& c : cases) {
    ai.enqueue(c.reply);
    Outcome<std::string> got = chat_ai(ctx, "hi");
    ASSERT_EQ(got.ok(), c.ok) << c.what << ": " << (got.ok() ? got.value().substr(0, 80) : got.error());
    const std::string& text = got.ok() ? got.value() : got.error();
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.text)) << c.what << ": " << text;
    } else {
      EXPECT_TRUE(text == c.text) << c.what << ": " << text.substr(0, 200);
    }
  }

  ctx.time_limit_scale = 0.01;  // 30 s becomes 300 ms
  // The 600 ms delay overruns the scaled 300 ms limit.
  ai.enqueue(late);
  Outcome<std::string> timed_out = chat_ai(ctx, "hi");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().starts_with("OpenRouter request failed: ")) << timed_out.error();

  // The limit holds for the whole request: headers and body each within it, but not
  // the two together.
  FakeReply slow = FakeAi::completion("slow");
  // Headers after 200 ms and the body 200 ms later make 400 ms, over the 300 ms limit, although
  // each delay alone fits inside it.
  slow.delay = std::chrono::milliseconds(200);
  slow.body_delay = std::chrono::milliseconds(200);
  ai.enqueue(slow);
  Outcome<std::string> slow_whole = chat_ai(ctx, "hi");
  ASSERT_FALSE(slow_whole.ok());
  EXPECT_TRUE(slow_whole.error().starts_with("OpenRouter request failed: Timed out")) << slow_whole.error();
}

// An unreachable endpoint fails at connect time, with the same error prefix as a reset connection.
TEST_F(ChatAi, FailuresBeforeAnyRequest) {
  ctx.endpoints.ai = unreachable();
  Outcome<std::string> refused = chat_ai(ctx, "hi");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("OpenRouter request failed: ")) << refused.error();

  // A context built on an empty path has no data folder, so chat_ai fails with that message.
  // Because `ai` is pointed at it, the empty request log shows the failure came before any
  // request.
  AppContext nowhere{std::filesystem::path()};
  ai.point(nowhere);
  Outcome<std::string> no_store = chat_ai(nowhere, "hi");
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(no_store.error(), "Could not determine the application data folder");
  EXPECT_TRUE(ai.requests().empty());
}

TEST_F(ChatAi, TheCommandOnBothSides) {
  ai.set_default(FakeAi::completion("Hello."));
  Json window;
  // The responder stores the resolved payload as is, or wraps a rejection under "rejected", so one
  // comparison tells the two apart.
  CallResponder responder{[&](Json payload) { window = std::move(payload); },
                          [&](Json message) { window = Json{{"rejected", std::move(message)}}; }};
  ASSERT_TRUE(invoke_handler(ctx, "chat_ai", Json{{"message", "hi"}}, responder));
  EXPECT_EQ(window, Json("Hello."));

  Outcome<std::string> http = dispatch_api_command(ctx, "chat_ai", Json{{"message", "hi"}});
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(http.value(), "Hello.");
  // An absent message, a number and null all count as missing over HTTP and send nothing. The
  // window call and the first HTTP call are therefore the only two requests.
  for (const Json& args : {Json::object(), Json{{"message", 5}}, Json{{"message", nullptr}}}) {
    Outcome<std::string> missing = dispatch_api_command(ctx, "chat_ai", args);
    ASSERT_FALSE(missing.ok()) << args;
    EXPECT_EQ(missing.error(), "Missing message") << args;
  }
  EXPECT_EQ(ai.requests().size(), 2u);
}

}  // namespace
}  // namespace korvex::testing
