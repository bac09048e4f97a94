#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvex {

/// The failure side of an outcome: a human-readable text shown to the user as it stands.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

/// Success with a value, or failure with a text. Nothing in the system throws across a
/// module boundary; every operation that can fail answers one of these.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  /// The failure text; only meaningful when !ok().
  const std::string& error() const { return std::get<1>(state_).text; }
  Failure failure() const { return std::get<1>(state_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Failure> state_;
};

struct Done {
  bool operator==(const Done&) const = default;
};

/// An outcome that carries no value.
using Status = Outcome<Done>;

inline Status done() { return Done{}; }

}  // namespace korvex
