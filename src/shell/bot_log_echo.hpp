#pragma once

#include <string>
#include <vector>

namespace korvex {

/// Finds the lines that joined the bot log since the last look, so that a background
/// instance without a window can copy its log to standard error.
class BotLogEcho {
 public:
  /// The lines of `now` (a snapshot of the bounded log, oldest first) that the previous
  /// snapshot did not end with. Lines dropped from the front between two looks are
  /// allowed for; when more than the whole log arrived meanwhile, all of `now` is new.
  std::vector<std::string> new_lines(const std::vector<std::string>& now);

 private:
  std::vector<std::string> seen_;
};

}  // namespace korvex
