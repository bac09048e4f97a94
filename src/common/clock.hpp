#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace korvex {

using TimePoint = std::chrono::system_clock::time_point;

/// The system's UTC clock. Tests pin it to a chosen instant and move it by hand.
class Clock {
 public:
  TimePoint now() const;
  std::int64_t unix_seconds() const;

  void set(TimePoint instant);
  void advance(std::chrono::milliseconds by);
  void use_system();

 private:
  std::atomic<bool> fixed_{false};
  std::atomic<std::int64_t> fixed_us_{0};
};

/// strftime-style formatting of a UTC instant ("%H:%M:%S" for the bot log).
std::string format_utc(TimePoint instant, const char* pattern);

/// The exchange's request timestamp: "%Y-%m-%dT%H:%M:%S" plus ".mmmZ", milliseconds
/// truncated, never rounded.
std::string format_exchange_timestamp(TimePoint instant);

}  // namespace korvex
