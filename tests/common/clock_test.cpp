#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using namespace std::chrono;

TEST(Clock, FixedInstantFormatsAsUtc) {
  Clock clock;
  // 2026-12-15T23:59:58.9999Z
  clock.set(TimePoint(duration_cast<system_clock::duration>(microseconds(1797379198999900LL))));
  EXPECT_EQ(format_utc(clock.now(), "%H:%M:%S"), "23:59:58");
  EXPECT_EQ(format_exchange_timestamp(clock.now()), "2026-12-15T23:59:58.999Z");
  clock.advance(milliseconds(1001));
  EXPECT_EQ(format_exchange_timestamp(clock.now()), "2026-12-16T00:00:00.000Z");
  EXPECT_EQ(clock.unix_seconds(), 1797379200);
}

}  // namespace
}  // namespace korvex
