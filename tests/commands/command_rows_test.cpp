// Every row of the real command table, dispatched by name on both sides, against one
// table of what each row must be. A row with a wrong side, argument key, argument type,
// argument order, HTTP missing-argument text or result kind fails here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/api_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "commands/window_dispatcher.hpp"
#include "common/strict_json.hpp"
#include "state/api_keys.hpp"
#include "support/test_support.hpp"
#include "window_call.hpp"

namespace korvex {
namespace {

using testing::call_window;
using testing::invalid;
using testing::WindowReply;

constexpr Sides W = Sides::window;
constexpr Sides WH = Sides::window_and_http;

/// One argument as the row must read it. `http_missing` is the HTTP side's text when
/// the argument is absent; without it the HTTP side must run the body with a stand-in.
struct ExpectedArg {
  std::string key;
  ArgType type;
  std::optional<std::string> http_missing;
};

ExpectedArg text(std::string key, std::optional<std::string> http_missing = std::nullopt) {
  return {std::move(key), ArgType::text, std::move(http_missing)};
}
ExpectedArg number(std::string key, std::optional<std::string> http_missing = std::nullopt) {
  return {std::move(key), ArgType::number, std::move(http_missing)};
}
ExpectedArg any_json(std::string key, std::optional<std::string> http_missing = std::nullopt) {
  return {std::move(key), ArgType::any_json, std::move(http_missing)};
}
ExpectedArg key_record(std::string key, std::optional<std::string> http_missing = std::nullopt) {
  return {std::move(key), ArgType::api_keys, std::move(http_missing)};
}
ExpectedArg strategy_record(std::string key) { return {std::move(key), ArgType::agent_strategy, std::nullopt}; }

/// Whether the test may run the body: only bodies that touch nothing but the settings
/// folder and the process state, so that the delivered payload shows the result kind.
enum class Body { runs, not_run };

struct ExpectedRow {
  std::string name;
  Sides sides;
  ResultKind kind;
  std::vector<ExpectedArg> args;
  Body body = Body::not_run;
};

constexpr ResultKind Text = ResultKind::text;
constexpr ResultKind JsonText = ResultKind::json_text;
constexpr ResultKind Bool = ResultKind::boolean;
constexpr ResultKind List = ResultKind::text_list;
constexpr ResultKind Value = ResultKind::json_value;

// One line per command of the table. A branch that adds commands adds their lines here:
// name, sides (W or WH), result kind, the arguments in the order the body takes them
// (with the HTTP side's missing-argument text, or none where it runs the body with a
// stand-in), and Body::runs only when the body touches nothing but settings and memory.
const std::vector<ExpectedRow>& expected_rows() {
  static const std::vector<ExpectedRow> rows = {
      {"get_bot_log", WH, List, {}, Body::runs},
      {"get_recent_trades", WH, JsonText, {}, Body::runs},
      {"get_audit_trades", WH, Value, {}, Body::runs},
      {"get_rejected_signals", WH, List, {}, Body::runs},
      {"get_strategy_gates", W, List, {}, Body::runs},
      {"switch_mode", W, Text, {text("mode")}},
      {"get_current_mode", W, Text, {}, Body::runs},
      {"get_api_keys", WH, Value, {}, Body::runs},
      {"check_api_keys", WH, Bool, {}, Body::runs},
      {"save_api_keys", WH, Text, {key_record("keys", "Missing keys argument")}},
      {"get_openrouter_key", WH, Text, {}, Body::runs},
      {"save_openrouter_key", WH, Text, {text("key", "Missing key argument")}},
      {"get_strategy_settings", WH, JsonText, {}, Body::runs},
      {"update_strategy_settings", WH, Text, {any_json("settings", "Missing settings")}},
      {"get_ai_settings", W, JsonText, {}, Body::runs},
      {"save_ai_settings", W, Text, {any_json("settings")}},
      {"get_cost_overrides", WH, JsonText, {}, Body::runs},
      {"save_cost_overrides", WH, Text, {any_json("overrides")}},
      {"get_bot_purchased", WH, List, {}, Body::runs},
      {"get_asset_locks", W, Value, {}, Body::runs},
      {"toggle_full_lock", W, Text, {text("ccy")}},
      {"toggle_trail_lock", W, Text, {text("ccy")}},
      {"get_restricted_coins", W, List, {}, Body::runs},
      {"remove_restricted_coin", W, Text, {text("ccy")}},
      {"clear_restricted_coins", W, Text, {}, Body::runs},
      {"get_supported_exchanges", WH, JsonText, {}, Body::runs},
      {"get_active_exchange", WH, Text, {}, Body::runs},
      {"set_active_exchange", WH, Text, {text("exchangeId", "Missing exchangeId")}},
      {"check_onboarding_complete", WH, Bool, {}, Body::runs},
      {"set_onboarding_complete", WH, Text, {}, Body::runs},
      {"get_universe", WH, JsonText, {}},
      {"get_tickers", WH, JsonText, {}},
      {"get_order_book", WH, JsonText, {text("symbol", "Missing symbol")}},
      {"get_ohlcv", WH, JsonText, {text("symbol", "Missing symbol"), text("bar", "Missing bar")}},
      {"get_open_orders", WH, JsonText, {}},
      {"cancel_order", WH, Text, {text("instId", "Missing instId"), text("ordId", "Missing ordId")}},
      {"place_algo_order", W, Text, {text("instId"), text("sz"), text("tpTrigger"), text("slTrigger")}},
      {"place_order", WH, Text,
       {text("side", "Missing side"), text("instId", "Missing instId"), text("sz", "Missing sz")}},
      {"place_advanced_order", W, Text, {text("side"), text("instId"), text("sz"), text("ordType"), text("px")}},
      {"convert_position", WH, Text, {text("instId", "Missing instId"), text("sz", "Missing sz")}},
      {"get_portfolio", WH, JsonText, {}},
      {"get_positions", WH, JsonText, {}},
      {"refresh_universe", W, Text, {}, Body::runs},
      {"debug_store", W, Text, {}, Body::runs},
      {"diagnose_network", W, Text, {}},
      {"debug_balance", W, JsonText, {}},
      {"start_bot", WH, Text, {}},
      {"stop_bot", WH, Text, {}, Body::runs},
      {"run_once", WH, Text, {}},
      {"get_bot_state", WH, Bool, {}, Body::runs},
      {"panic_sell", WH, Text, {}},
      {"rotate_strongest", WH, Text, {}},
      {"force_exit_losers", WH, Text, {number("threshold_pct")}},
      {"reset_paper", W, Text, {}},
      {"chat_ai", WH, Text, {text("message", "Missing message")}},
      {"agent_execute", WH, Text, {text("message", "Missing message")}},
      {"save_agent_strategy", W, Text, {strategy_record("strategy")}},
      {"list_agent_strategies", W, Value, {}, Body::runs},
      {"delete_agent_strategy", W, Text, {text("id")}},
      {"run_agent_strategy", W, Text, {text("id")}},
  };
  return rows;
}

/// A value of the argument's type that the window side accepts.
Json good_value(ArgType type) {
  switch (type) {
    case ArgType::text: return "x";
    case ArgType::number: return 1;
    case ArgType::any_json: return Json{{"a", 1}};
    case ArgType::api_keys: return Json{{"api_key", "k"}, {"api_secret", "s"}, {"passphrase", "p"}};
    case ArgType::agent_strategy: return Json::array({"id", "name", true, nullptr});
  }
  return nullptr;
}

/// A value of the wrong type, with the window side's reason; nothing for `any_json`.
std::optional<std::pair<Json, std::string>> wrong_value(ArgType type) {
  switch (type) {
    case ArgType::text: return std::pair{Json(5), std::string("invalid type: integer `5`, expected a string")};
    case ArgType::number: return std::pair{Json("1"), std::string("invalid type: string \"1\", expected f64")};
    case ArgType::any_json: return std::nullopt;
    case ArgType::api_keys: return std::pair{Json("x"), std::string("invalid type: string \"x\", expected struct ApiKeys")};
    case ArgType::agent_strategy:
      return std::pair{Json(5), std::string("invalid type: integer `5`, expected struct AgentStrategy")};
  }
  return std::nullopt;
}

/// The arguments before `upto`, each with a good value.
Json args_before(const ExpectedRow& row, std::size_t upto) {
  Json args = Json::object();
  for (std::size_t i = 0; i < upto; ++i) args[row.args[i].key] = good_value(row.args[i].type);
  return args;
}

std::string http_text(const Outcome<std::string>& answer) { return answer.ok() ? answer.value() : answer.error(); }

/// Every outside address points at a loopback port that nobody listens on.
std::string closed_loopback_address() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class CommandRows : public ::testing::Test {
 protected:
  CommandRows() {
    const std::string nowhere = closed_loopback_address();
    ctx_.endpoints.us = nowhere;
    ctx_.endpoints.global = nowhere;
    ctx_.endpoints.ai = nowhere;
    ctx_.endpoints.probe = nowhere + "/";
  }
  testing::TempDir dir_;
  AppContext ctx_{dir_.path()};
};

TEST_F(CommandRows, TheTableHoldsExactlyTheExpectedCommands) {
  std::set<std::string> expected;
  for (const ExpectedRow& row : expected_rows()) EXPECT_TRUE(expected.insert(row.name).second) << row.name;
  std::set<std::string> actual;
  for (const Command& command : command_table()) EXPECT_TRUE(actual.insert(command.name).second) << command.name;
  for (const std::string& name : actual) EXPECT_TRUE(expected.count(name)) << "a row nobody expects: " << name;
  for (const std::string& name : expected) EXPECT_TRUE(actual.count(name)) << "a row is missing: " << name;
}

TEST_F(CommandRows, EveryRowReadsItsArgumentsOnBothSides) {
  for (const ExpectedRow& row : expected_rows()) {
    SCOPED_TRACE(row.name);
    const Command* command = find_command(row.name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->sides, row.sides);
    EXPECT_EQ(command->kind, row.kind);
    ASSERT_EQ(command->args.size(), row.args.size());

    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const ExpectedArg& arg = row.args[i];
      SCOPED_TRACE(arg.key);
      EXPECT_EQ(command->args[i].type, arg.type);
      // Every argument before this one is given, this one is not: the call names it.
      Json args = args_before(row, i);
      WindowReply missing = call_window(ctx_, row.name, args);
      EXPECT_EQ(missing.state, WindowReply::State::rejected);
      EXPECT_EQ(missing.value, invalid(arg.key, row.name, "command " + row.name + " missing required key " + arg.key));
      if (auto wrong = wrong_value(arg.type)) {
        args[arg.key] = wrong->first;
        WindowReply refused = call_window(ctx_, row.name, args);
        EXPECT_EQ(refused.state, WindowReply::State::rejected);
        EXPECT_EQ(refused.value, invalid(arg.key, row.name, wrong->second));
      }

      if (row.sides != WH) continue;
      if (arg.http_missing) {
        EXPECT_EQ(command->args[i].http.failure, arg.http_missing);
        Outcome<std::string> absent = dispatch_api_command(ctx_, row.name, args_before(row, i));
        ASSERT_FALSE(absent.ok());
        EXPECT_EQ(absent.error(), *arg.http_missing);
        if (arg.type == ArgType::text) {
          // Over HTTP a text that is not a JSON string counts as missing.
          Json as_number = args_before(row, i);
          as_number[arg.key] = 5;
          EXPECT_EQ(http_text(dispatch_api_command(ctx_, row.name, as_number)), *arg.http_missing);
        }
      } else {
        EXPECT_FALSE(command->args[i].http.failure.has_value()) << "the HTTP side must run the body";
        ASSERT_TRUE(command->args[i].http.stand_in.has_value());
      }
    }
    if (row.sides == W) {
      // Offered in the window only: unknown over HTTP, whatever the arguments.
      Json all = args_before(row, row.args.size());
      EXPECT_EQ(http_text(dispatch_api_command(ctx_, row.name, all)), "Unknown command: " + row.name);
    }
    std::string other_case = row.name;
    other_case[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(other_case[0])));
    EXPECT_EQ(call_window(ctx_, other_case, Json::object()).state, WindowReply::State::not_handled);
    EXPECT_EQ(http_text(dispatch_api_command(ctx_, other_case, Json::object())), "Unknown command: " + other_case);
  }
}

TEST_F(CommandRows, BodiesThatRunDeliverTheirResultKind) {
  for (const ExpectedRow& row : expected_rows()) {
    if (row.body != Body::runs) continue;
    SCOPED_TRACE(row.name);
    WindowReply reply = call_window(ctx_, row.name, Json::object());
    ASSERT_EQ(reply.state, WindowReply::State::resolved) << reply.value;
    const Json& v = reply.value;
    std::optional<std::string> http;
    if (row.sides == WH) http = http_text(dispatch_api_command(ctx_, row.name, Json::object()));
    switch (row.kind) {
      case ResultKind::text:
        EXPECT_TRUE(v.is_string()) << v;
        if (http) {
          EXPECT_EQ(*http, v.get<std::string>());
        }
        break;
      case ResultKind::json_text:
        ASSERT_TRUE(v.is_string()) << v;
        EXPECT_TRUE(parse_json_text(v.get<std::string>()).ok()) << v;
        if (http) {
          EXPECT_EQ(*http, v.get<std::string>());
        }
        break;
      case ResultKind::boolean:
        ASSERT_TRUE(v.is_boolean()) << v;
        if (http) {
          EXPECT_EQ(*http, v.get<bool>() ? "true" : "false");
        }
        break;
      case ResultKind::text_list:
        ASSERT_TRUE(v.is_array()) << v;
        EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) << v;
        if (http) {
          EXPECT_EQ(parse_json_text(*http).value_or(Json()), v);
        }
        break;
      case ResultKind::json_value:
        EXPECT_FALSE(v.is_string()) << "a JSON value travels as itself: " << v;
        if (http) {
          EXPECT_EQ(parse_json_text(*http).value_or(Json("unreadable")), v);
        }
        break;
    }
  }
}

}  // namespace
}  // namespace korvex
