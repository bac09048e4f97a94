#include "common/clock.hpp"

#include <ctime>

namespace korvex {

using std::chrono::duration_cast;
using std::chrono::microseconds;

TimePoint Clock::now() const {
  if (fixed_.load(std::memory_order_acquire)) {
    return TimePoint(duration_cast<TimePoint::duration>(microseconds(fixed_us_.load())));
  }
  return std::chrono::system_clock::now();
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void Clock::set(TimePoint instant) {
  fixed_us_.store(duration_cast<microseconds>(instant.time_since_epoch()).count());
  fixed_.store(true, std::memory_order_release);
}

void Clock::advance(std::chrono::milliseconds by) {
  if (!fixed_.load()) set(std::chrono::system_clock::now());
  fixed_us_.fetch_add(duration_cast<microseconds>(by).count());
}

void Clock::use_system() { fixed_.store(false, std::memory_order_release); }

std::string format_utc(TimePoint instant, const char* pattern) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string format_exchange_timestamp(TimePoint instant) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(instant);
  auto millis = (ms.time_since_epoch().count() % 1000 + 1000) % 1000;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(millis));
  return format_utc(instant, "%Y-%m-%dT%H:%M:%S") + frac;
}

}  // namespace korvex
