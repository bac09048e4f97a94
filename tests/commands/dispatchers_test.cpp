#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/api_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "commands/web_secrets.hpp"
#include "commands/window_dispatcher.hpp"
#include "common/text.hpp"
#include "state/entry_prices.hpp"
#include "state/key_commands.hpp"
#include "state/strategy_settings.hpp"
#include "support/test_support.hpp"
#include "window_call.hpp"

namespace korvex {
namespace {

using testing::call_window;
using testing::invalid;
using testing::WindowReply;

// Expected outcomes on each side. An absent window expectation skips that side.
struct Window {
  WindowReply::State state;
  Json value;
};
Window resolves(Json value) { return {WindowReply::State::resolved, std::move(value)}; }
Window rejects(std::string text) { return {WindowReply::State::rejected, Json(std::move(text))}; }
Window not_handled() { return {WindowReply::State::not_handled, Json()}; }

struct Http {
  bool ok;
  std::string text;
};
Http answers(std::string text) { return {true, std::move(text)}; }
Http fails(std::string text) { return {false, std::move(text)}; }

struct Case {
  std::string name;
  std::string args;  // JSON text of the argument value
  std::optional<Window> window;
  Http http;
};

void expect_case(AppContext& ctx, const Case& c, const std::vector<Command>* rows) {
  SCOPED_TRACE(c.name + " " + c.args);
  Json args = Json::parse(c.args);
  if (c.window) {
    WindowReply reply;
    if (rows == nullptr) {
      reply = call_window(ctx, c.name, args);
    } else {
      CallResponder responder{[&](Json v) { reply = {WindowReply::State::resolved, std::move(v)}; },
                              [&](Json v) { reply = {WindowReply::State::rejected, std::move(v)}; }};
      for (const Command& row : *rows) {
        if (row.name == c.name) invoke_command(ctx, row, args, responder);
      }
    }
    EXPECT_EQ(reply.state, c.window->state);
    EXPECT_EQ(reply.value, c.window->value);
  }
  Outcome<std::string> http = fail("no such row");
  if (rows == nullptr) {
    http = dispatch_api_command(ctx, c.name, args);
  } else {
    for (const Command& row : *rows) {
      if (row.name == c.name) http = dispatch_api_row(ctx, row, args);
    }
  }
  EXPECT_EQ(http.ok(), c.http.ok);
  EXPECT_EQ(http.ok() ? http.value() : http.error(), c.http.text);
}

// Bodies of a table of our own that answer what they were given, so that the argument
// rules of each side show in the results.
Outcome<std::string> echo_text(AppContext&, const std::string& symbol) { return "got " + symbol; }
Outcome<std::string> echo_pair(AppContext&, const std::string& symbol, const std::string& bar) {
  return symbol + "/" + bar;
}
Outcome<std::string> echo_number(AppContext&, double threshold) { return format_plain(threshold); }
Outcome<std::string> echo_json(AppContext&, const Json& value) { return to_json_text(value); }
Outcome<std::string> echo_keys(AppContext&, const ApiKeys& keys) { return api_keys_json_text(keys); }
Outcome<bool> answer_bool(AppContext&) { return true; }
Outcome<std::vector<std::string>> answer_list(AppContext&) { return std::vector<std::string>{"a", "b\"c"}; }
Outcome<Json> answer_value(AppContext&) { return Json{{"b", 1.5}, {"a", nullptr}}; }
Outcome<Json> answer_null(AppContext&) { return Json(nullptr); }
Outcome<std::string> answer_json_text(AppContext&) { return std::string(R"({"z":1, "a":2})"); }
Outcome<std::string> answer_failure(AppContext&) { return fail("it broke"); }

const std::vector<Command>& echo_table() {
  constexpr Sides WH = Sides::window_and_http;
  static const std::vector<Command> rows = {
      Row{"echo_text", WH, kText, &echo_text, {arg("symbol", http_missing("Missing symbol"))}},
      Row{"echo_pair", WH, kText, &echo_pair,
          {arg("symbol", http_missing("Missing symbol")), arg("bar", http_missing("Missing bar"))}},
      Row{"echo_number", WH, kText, &echo_number, {arg("threshold_pct", http_stand_in(0.0))}},
      Row{"echo_json", WH, kText, &echo_json, {arg("overrides", http_stand_in(Json(nullptr)))}},
      Row{"echo_settings", WH, kText, &echo_json, {arg("settings", http_missing("Missing settings"))}},
      Row{"echo_keys", WH, kText, &echo_keys, {arg("keys", http_missing("Missing keys argument"))}},
      Row{"answer_bool", WH, kBool, &answer_bool},
      Row{"answer_list", WH, kTextList, &answer_list},
      Row{"answer_value", WH, kJsonValue, &answer_value},
      Row{"answer_null", WH, kJsonValue, &answer_null},
      Row{"answer_json_text", WH, kJsonText, &answer_json_text},
      Row{"answer_failure", WH, kText, &answer_failure},
  };
  return rows;
}

std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

class Dispatchers : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::unique_ptr<AppContext> ctx_ = std::make_unique<AppContext>(dir_.path());
};

TEST_F(Dispatchers, ReadArgumentsEachByItsOwnRules) {
  const Case cases[] = {
      // Numbers: the window wants a JSON number; HTTP takes 0 for anything else.
      {"echo_number", R"({"threshold_pct": 1})", resolves("1"), answers("1")},
      {"echo_number", R"({"threshold_pct": -2})", resolves("-2"), answers("-2")},
      {"echo_number", R"({"threshold_pct": 0.25})", resolves("0.25"), answers("0.25")},
      {"echo_number", R"({"threshold_pct": "1"})",
       rejects(invalid("threshold_pct", "echo_number", "invalid type: string \"1\", expected f64")), answers("0")},
      {"echo_number", R"({})", rejects(missing("threshold_pct", "echo_number")), answers("0")},
      {"echo_number", R"({"threshold_pct": null})",
       rejects(invalid("threshold_pct", "echo_number", "invalid type: null, expected f64")), answers("0")},
      // Texts: only a JSON string is a text.
      {"echo_text", R"({"symbol": 5})",
       rejects(invalid("symbol", "echo_text", "invalid type: integer `5`, expected a string")), fails("Missing symbol")},
      {"echo_text", R"({"symbol": null})",
       rejects(invalid("symbol", "echo_text", "invalid type: null, expected a string")), fails("Missing symbol")},
      {"echo_text", R"({"Symbol": "BTC"})", rejects(missing("symbol", "echo_text")), fails("Missing symbol")},
      // Each wrong type is named as the JSON reader describes what it found.
      {"echo_text", R"({"symbol": 1.5})",
       rejects(invalid("symbol", "echo_text", "invalid type: floating point `1.5`, expected a string")),
       fails("Missing symbol")},
      {"echo_text", R"({"symbol": 2.0})",
       rejects(invalid("symbol", "echo_text", "invalid type: floating point `2.0`, expected a string")),
       fails("Missing symbol")},
      {"echo_text", R"({"symbol": -3})",
       rejects(invalid("symbol", "echo_text", "invalid type: integer `-3`, expected a string")), fails("Missing symbol")},
      {"echo_text", R"({"symbol": false})",
       rejects(invalid("symbol", "echo_text", "invalid type: boolean `false`, expected a string")),
       fails("Missing symbol")},
      {"echo_text", R"({"symbol": ["BTC"]})",
       rejects(invalid("symbol", "echo_text", "invalid type: sequence, expected a string")), fails("Missing symbol")},
      {"echo_text", R"({"symbol": {"a": 1}})",
       rejects(invalid("symbol", "echo_text", "invalid type: map, expected a string")), fails("Missing symbol")},
      {"echo_number", R"({"threshold_pct": true})",
       rejects(invalid("threshold_pct", "echo_number", "invalid type: boolean `true`, expected f64")), answers("0")},
      {"echo_text", R"({"symbol": "BTC", "instId": "ETH-USDT"})", resolves("got BTC"), answers("got BTC")},
      {"echo_text", R"({"symbol": ""})", resolves("got "), answers("got ")},
      // A payload that is not an object names no argument.
      {"echo_text", R"(null)", rejects(missing("symbol", "echo_text")), fails("Missing symbol")},
      {"echo_text", R"(["BTC"])", rejects(missing("symbol", "echo_text")), fails("Missing symbol")},
      // The first argument that is missing decides.
      {"echo_pair", R"({"bar": "1m"})", rejects(missing("symbol", "echo_pair")), fails("Missing symbol")},
      {"echo_pair", R"({"symbol": "BTC"})", rejects(missing("bar", "echo_pair")), fails("Missing bar")},
      {"echo_pair", R"({})", rejects(missing("symbol", "echo_pair")), fails("Missing symbol")},
      {"echo_pair", R"({"bar": "1m", "symbol": "BTC"})", resolves("BTC/1m"), answers("BTC/1m")},
      // Any JSON: null is a value; absence is the HTTP side's stand-in or its text.
      {"echo_json", R"({})", rejects(missing("overrides", "echo_json")), answers("null")},
      {"echo_json", R"({"overrides": null})", resolves("null"), answers("null")},
      {"echo_json", R"({"overrides": {"b": 1, "a": [true]}})", resolves(R"({"a":[true],"b":1})"),
       answers(R"({"a":[true],"b":1})")},
      {"echo_settings", R"({"strategy": "momentum"})", rejects(missing("settings", "echo_settings")),
       fails("Missing settings")},
      {"echo_settings", R"({"settings": null})", resolves("null"), answers("null")},
      // Key records: the record reader speaks for a present value.
      {"echo_keys", R"({"api_key": "k", "api_secret": "s", "passphrase": "p"})", rejects(missing("keys", "echo_keys")),
       fails("Missing keys argument")},
      {"echo_keys", R"({"keys": {"api_key": "k", "api_secret": "s"}})",
       rejects(invalid("keys", "echo_keys", "missing field `passphrase`")), fails("missing field `passphrase`")},
      {"echo_keys", R"({"keys": "k"})",
       rejects(invalid("keys", "echo_keys", "invalid type: string \"k\", expected struct ApiKeys")),
       fails("invalid type: string \"k\", expected struct ApiKeys")},
      {"echo_keys", R"({"keys": null})", rejects(invalid("keys", "echo_keys", "invalid type: null, expected struct ApiKeys")),
       fails("invalid type: null, expected struct ApiKeys")},
      {"echo_keys", R"({"keys": {"api_key": 1.5, "api_secret": "s", "passphrase": "p"}})",
       rejects(invalid("keys", "echo_keys", "invalid type: floating point `1.5`, expected a string")),
       fails("invalid type: floating point `1.5`, expected a string")},
      {"echo_keys", R"({"keys": ["k", "s", "p"]})", resolves(R"({"api_key":"k","api_secret":"s","passphrase":"p"})"),
       answers(R"({"api_key":"k","api_secret":"s","passphrase":"p"})")},
  };
  for (const Case& c : cases) expect_case(*ctx_, c, &echo_table());
}

TEST_F(Dispatchers, DeliverEachResultKind) {
  const Case cases[] = {
      {"answer_bool", "{}", resolves(true), answers("true")},
      {"answer_list", "{}", resolves(Json::array({"a", "b\"c"})), answers(R"(["a","b\"c"])")},
      {"answer_value", "{}", resolves(Json{{"a", nullptr}, {"b", 1.5}}), answers(R"({"a":null,"b":1.5})")},
      {"answer_null", "{}", resolves(nullptr), answers("null")},
      // JSON text travels unchanged, as a string on the window side.
      {"answer_json_text", "{}", resolves(R"({"z":1, "a":2})"), answers(R"({"z":1, "a":2})")},
      {"answer_failure", "{}", rejects("it broke"), fails("it broke")},
  };
  for (const Case& c : cases) expect_case(*ctx_, c, &echo_table());
}

TEST_F(Dispatchers, MatchNamesOfTheTableByteForByte) {
  const Case cases[] = {
      {"get_bot_log", "{}", resolves(Json::array()), answers("[]")},
      {"get_bot_log", R"({"instId": "BTC-USDT"})", resolves(Json::array()), answers("[]")},
      {"Get_bot_log", "{}", not_handled(), fails("Unknown command: Get_bot_log")},
      {"get_bot_log ", "{}", not_handled(), fails("Unknown command: get_bot_log ")},
      {"get_bot_log?limit=1", "{}", not_handled(), fails("Unknown command: get_bot_log?limit=1")},
      {"get_bot%5Flog", "{}", not_handled(), fails("Unknown command: get_bot%5Flog")},
      {"", "{}", not_handled(), fails("Unknown command: ")},
      {"get_api_keys", "{}", resolves(nullptr), answers("null")},
      {"get_audit_trades", "{}", resolves(Json::array()), answers("[]")},
      {"get_strategy_settings", "{}", resolves(kDefaultStrategySettings), answers(kDefaultStrategySettings)},
      {"check_api_keys", "{}", resolves(false), answers("false")},
      // Window-only commands are unknown over HTTP.
      {"refresh_universe", "{}", resolves("Universe refresh triggered"), fails("Unknown command: refresh_universe")},
      {"switch_mode", R"({"mode": 5})",
       rejects(invalid("mode", "switch_mode", "invalid type: integer `5`, expected a string")),
       fails("Unknown command: switch_mode")},
      {"toggle_full_lock", R"({"ccy": "BTC"})", std::nullopt, fails("Unknown command: toggle_full_lock")},
      {"get_ai_settings", "{}", resolves(kDefaultAiSettings), fails("Unknown command: get_ai_settings")},
      // Arguments sent beside the wrapper member they belong in.
      {"save_api_keys", R"({"api_key": "k", "api_secret": "s", "passphrase": "p"})",
       rejects(missing("keys", "save_api_keys")), fails("Missing keys argument")},
      {"save_api_keys", R"({"keys": "x"})",
       rejects(invalid("keys", "save_api_keys", "invalid type: string \"x\", expected struct ApiKeys")),
       fails("invalid type: string \"x\", expected struct ApiKeys")},
      {"update_strategy_settings", R"({"strategy": "momentum"})",
       rejects(missing("settings", "update_strategy_settings")), fails("Missing settings")},
  };
  for (const Case& c : cases) expect_case(*ctx_, c, nullptr);
  EXPECT_FALSE(check_api_keys(*ctx_).value());
  EXPECT_EQ(get_strategy_settings(*ctx_).value(), kDefaultStrategySettings);
  EXPECT_EQ(command_not_found_text("Get_bot_log"), "Command Get_bot_log not found");
}

TEST_F(Dispatchers, SaveCostOverridesWithoutOverrides) {
  EXPECT_EQ(call_window(*ctx_, "save_cost_overrides", Json::object()).value,
            missing("overrides", "save_cost_overrides"));
  // Over HTTP the body runs with null, and answers as it does for null.
  ASSERT_TRUE(save_cost_overrides(*ctx_, Json{{"BTC", 100.0}}).ok());
  Outcome<std::string> with_null = save_cost_overrides(*ctx_, Json(nullptr));
  Outcome<std::string> over_http = dispatch_api_command(*ctx_, "save_cost_overrides", Json::object());
  ASSERT_EQ(over_http.ok(), with_null.ok());
  EXPECT_EQ(over_http.ok() ? over_http.value() : over_http.error(), with_null.ok() ? with_null.value() : with_null.error());
  EXPECT_EQ(get_cost_overrides(*ctx_).value(), R"({"BTC":100.0})");

  ASSERT_TRUE(dispatch_api_command(*ctx_, "save_cost_overrides", Json{{"overrides", Json::object()}}).ok());
  EXPECT_EQ(get_cost_overrides(*ctx_).value(), "{}");
}

TEST_F(Dispatchers, HttpNeverAnswersStoredSecrets) {
  Json keys = {{"api_key", "key-1"}, {"api_secret", "secret-1"}, {"passphrase", "pass-1"}};
  ASSERT_EQ(dispatch_api_command(*ctx_, "save_api_keys", Json{{"keys", keys}}).value(), "Keys saved securely");
  ASSERT_EQ(dispatch_api_command(*ctx_, "save_openrouter_key", Json{{"key", "sk-or-1"}}).value(),
            "OpenRouter key saved");

  const std::string mask(kSecretMask);
  EXPECT_EQ(dispatch_api_command(*ctx_, "get_api_keys", Json::object()).value(),
            to_json_text(Json{{"api_key", "key-1"}, {"api_secret", mask}, {"passphrase", mask}}));
  EXPECT_EQ(dispatch_api_command(*ctx_, "get_openrouter_key", Json::object()).value(), mask);
  // The window answers as stored.
  EXPECT_EQ(call_window(*ctx_, "get_api_keys", Json::object()).value, keys);
  EXPECT_EQ(call_window(*ctx_, "get_openrouter_key", Json::object()).value, "sk-or-1");

  // The mask sent back keeps what is stored; other fields change.
  Json edited = {{"api_key", "key-2"}, {"api_secret", mask}, {"passphrase", "pass-2"}};
  ASSERT_EQ(dispatch_api_command(*ctx_, "save_api_keys", Json{{"keys", edited}}).value(), "Keys saved securely");
  EXPECT_EQ(get_api_keys(*ctx_).value(), (Json{{"api_key", "key-2"}, {"api_secret", "secret-1"}, {"passphrase", "pass-2"}}));
  ASSERT_EQ(dispatch_api_command(*ctx_, "save_openrouter_key", Json{{"key", mask}}).value(), "OpenRouter key saved");
  EXPECT_EQ(get_openrouter_key(*ctx_).value(), "sk-or-1");
}

TEST_F(Dispatchers, HttpMaskWithNothingStoredStoresNothing) {
  const std::string mask(kSecretMask);
  Json keys = {{"api_key", "key-1"}, {"api_secret", mask}, {"passphrase", "pass-1"}};
  EXPECT_FALSE(dispatch_api_command(*ctx_, "save_api_keys", Json{{"keys", keys}}).ok());
  EXPECT_FALSE(check_api_keys(*ctx_).value());
  EXPECT_FALSE(dispatch_api_command(*ctx_, "save_openrouter_key", Json{{"key", mask}}).ok());
  EXPECT_EQ(get_openrouter_key(*ctx_).value(), "");
  // Nothing stored reads as nothing on both sides, not as a mask.
  EXPECT_EQ(dispatch_api_command(*ctx_, "get_api_keys", Json::object()).value(), "null");
  EXPECT_EQ(dispatch_api_command(*ctx_, "get_openrouter_key", Json::object()).value(), "");
}

TEST_F(Dispatchers, HttpShowsAStoredValueThatIsNoKeyRecordAsNull) {
  // A plain value from before protection, an array that is not a record.
  SettingsStore* store = ctx_->open_settings().value();
  store->set("api_keys", R"(["key-1", "secret-1"])");
  EXPECT_EQ(dispatch_api_command(*ctx_, "get_api_keys", Json::object()).value(), "null");
  EXPECT_EQ(call_window(*ctx_, "get_api_keys", Json::object()).value, Json::array({"key-1", "secret-1"}));
}

}  // namespace
}  // namespace korvex
