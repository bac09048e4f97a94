#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Where a command can be called from: the page in the desktop window only, or also
/// over HTTP.
enum class Sides { window, window_and_http };

/// How a command's success payload is delivered. Text and JSON text both travel as
/// text; the kind says whether the page parses it.
enum class ResultKind { text, json_text, boolean, text_list, json_value };

/// Types of command arguments, as the page sends them in one JSON object.
enum class ArgType { text, number, any_json, api_keys, agent_strategy };

/// An argument as read by a dispatcher, handed to the body: std::string for text,
/// double for number, Json for any JSON, ApiKeys for the key record, AgentStrategy for a
/// strategy. The alternatives stand in the order of `ArgType`; a new record type joins
/// this variant, `ArgType` and `ArgTraits` together.
using ArgValue = std::variant<std::string, double, Json, ApiKeys, AgentStrategy>;

/// A body's success value before a dispatcher renders it. A JSON value is either `Json`
/// (object members in ascending key order) or, for fixed records, `OrderedJson` (members
/// in declared order).
using Payload = std::variant<std::string, bool, std::vector<std::string>, Json, OrderedJson>;

/// What the HTTP side does when an argument is absent or not accepted: fail with a text
/// of its own, or run the body with a stand-in value.
struct HttpAbsence {
  std::optional<std::string> failure;
  std::optional<ArgValue> stand_in;
};

struct ArgSpec {
  std::string key;
  ArgType type = ArgType::text;
  HttpAbsence http;
};

/// One row of the command table. Both dispatchers read the same rows.
struct Command {
  using Invoke = std::function<Outcome<Payload>(AppContext&, std::vector<ArgValue>&)>;

  std::string name;
  Sides sides = Sides::window;
  ResultKind kind = ResultKind::text;
  std::vector<ArgSpec> args;
  Invoke body;
  /// The body the HTTP side calls; the same as `body` except where the HTTP form hides
  /// secrets.
  Invoke http_body;

  bool over_http() const { return sides == Sides::window_and_http; }
};

/// Every command, in table order.
const std::vector<Command>& command_table();

/// The row named exactly `name` (byte for byte), or nullptr.
const Command* find_command(std::string_view name);

// Building rows. A row names its body once; the argument types and the result kind are
// checked against the body's signature at compile time:
//
//   Row{"switch_mode", Sides::window, kText, &switch_mode, {arg("mode")}},
//   Row{"get_order_book", Sides::window_and_http, kJsonText, &get_order_book,
//       {arg("symbol", http_missing("Missing symbol"))}},

/// An argument key, with the HTTP side's rule when it is absent.
struct Arg {
  std::string key;
  HttpAbsence http;
};

/// The HTTP side fails with `text` when the argument is absent or not accepted.
inline HttpAbsence http_missing(std::string text) { return HttpAbsence{std::move(text), std::nullopt}; }
/// The HTTP side runs the body with `value` when the argument is absent or not accepted.
inline HttpAbsence http_stand_in(ArgValue value) { return HttpAbsence{std::nullopt, std::move(value)}; }

inline Arg arg(std::string key, HttpAbsence http = {}) { return Arg{std::move(key), std::move(http)}; }

template <ResultKind K>
struct ResultTag {};
inline constexpr ResultTag<ResultKind::text> kText{};
inline constexpr ResultTag<ResultKind::json_text> kJsonText{};
inline constexpr ResultTag<ResultKind::boolean> kBool{};
inline constexpr ResultTag<ResultKind::text_list> kTextList{};
inline constexpr ResultTag<ResultKind::json_value> kJsonValue{};

template <class T>
struct ArgTraits;
template <>
struct ArgTraits<std::string> {
  static constexpr ArgType type = ArgType::text;
};
template <>
struct ArgTraits<double> {
  static constexpr ArgType type = ArgType::number;
};
template <>
struct ArgTraits<Json> {
  static constexpr ArgType type = ArgType::any_json;
};
template <>
struct ArgTraits<ApiKeys> {
  static constexpr ArgType type = ArgType::api_keys;
};
template <>
struct ArgTraits<AgentStrategy> {
  static constexpr ArgType type = ArgType::agent_strategy;
};

template <class R>
constexpr bool result_fits(ResultKind kind) {
  if constexpr (std::is_same_v<R, std::string>) {
    return kind == ResultKind::text || kind == ResultKind::json_text;
  } else if constexpr (std::is_same_v<R, bool>) {
    return kind == ResultKind::boolean;
  } else if constexpr (std::is_same_v<R, std::vector<std::string>>) {
    return kind == ResultKind::text_list;
  } else if constexpr (std::is_same_v<R, Json> || std::is_same_v<R, OrderedJson>) {
    return kind == ResultKind::json_value;
  } else {
    return false;
  }
}

template <class R, class... Args>
class Row {
 public:
  using Body = Outcome<R> (*)(AppContext&, Args...);

  template <ResultKind K>
  Row(std::string_view name, Sides sides, ResultTag<K>, Body body, std::array<Arg, sizeof...(Args)> args)
      : name_(name), sides_(sides), kind_(K), body_(body), http_body_(body), args_(std::move(args)) {
    static_assert(result_fits<R>(K), "the result kind does not match the body's result type");
  }

  template <ResultKind K>
  Row(std::string_view name, Sides sides, ResultTag<K> kind, Body body) : Row(name, sides, kind, body, {}) {
    static_assert(sizeof...(Args) == 0, "list the body's arguments");
  }

  /// The HTTP side calls `body` instead (same arguments and result).
  Row&& over_http_calls(Body body) && {
    http_body_ = body;
    return std::move(*this);
  }

  operator Command() const {  // NOLINT: rows are written as table entries
    Command command;
    command.name = name_;
    command.sides = sides_;
    command.kind = kind_;
    constexpr std::array<ArgType, sizeof...(Args)> types{ArgTraits<std::decay_t<Args>>::type...};
    for (std::size_t i = 0; i < sizeof...(Args); ++i) {
      command.args.push_back(ArgSpec{args_[i].key, types[i], args_[i].http});
    }
    command.body = invoker(body_);
    command.http_body = invoker(http_body_);
    return command;
  }

 private:
  static Command::Invoke invoker(Body body) {
    return [body](AppContext& ctx, std::vector<ArgValue>& values) -> Outcome<Payload> {
      return call(body, ctx, values, std::index_sequence_for<Args...>{});
    };
  }

  template <std::size_t... I>
  static Outcome<Payload> call(Body body, AppContext& ctx, std::vector<ArgValue>& values,
                               std::index_sequence<I...>) {
    Outcome<R> result = body(ctx, std::get<std::decay_t<Args>>(values[I])...);
    if (!result.ok()) return result.failure();
    return Payload(std::in_place_type<R>, std::move(result).value());
  }

  std::string name_;
  Sides sides_;
  ResultKind kind_;
  Body body_;
  Body http_body_;
  std::array<Arg, sizeof...(Args)> args_;
};

template <ResultKind K, class R, class... Args>
Row(std::string_view, Sides, ResultTag<K>, Outcome<R> (*)(AppContext&, Args...), std::array<Arg, sizeof...(Args)>)
    -> Row<R, Args...>;
template <ResultKind K, class R, class... Args>
Row(std::string_view, Sides, ResultTag<K>, Outcome<R> (*)(AppContext&, Args...)) -> Row<R, Args...>;

}  // namespace korvex
