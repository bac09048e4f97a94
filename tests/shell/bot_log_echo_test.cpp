#include "shell/bot_log_echo.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using Lines = std::vector<std::string>;

TEST(BotLogEcho, TellsOnlyTheLinesThatJoined) {
  BotLogEcho echo;
  EXPECT_EQ(echo.new_lines({}), Lines{});
  EXPECT_EQ(echo.new_lines({"a", "b"}), (Lines{"a", "b"}));
  EXPECT_EQ(echo.new_lines({"a", "b"}), Lines{});
  EXPECT_EQ(echo.new_lines({"a", "b", "c"}), Lines{"c"});
  // The bounded log dropped its oldest lines while two joined.
  EXPECT_EQ(echo.new_lines({"c", "d", "e"}), (Lines{"d", "e"}));
  // Repeated texts are told again when they are new.
  EXPECT_EQ(echo.new_lines({"c", "d", "e", "e"}), Lines{"e"});
  // More than the whole log joined: all of it is new.
  EXPECT_EQ(echo.new_lines({"x", "y"}), (Lines{"x", "y"}));
}

}  // namespace
}  // namespace korvex
