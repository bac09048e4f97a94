#include "shell/bot_log_echo.hpp"

#include <algorithm>

namespace korvex {

std::vector<std::string> BotLogEcho::new_lines(const std::vector<std::string>& now) {
  // The longest tail of the previous snapshot that `now` starts with is the part seen.
  std::size_t overlap = std::min(seen_.size(), now.size());
  for (; overlap > 0; --overlap) {
    if (std::equal(seen_.end() - static_cast<std::ptrdiff_t>(overlap), seen_.end(), now.begin())) break;
  }
  std::vector<std::string> fresh(now.begin() + static_cast<std::ptrdiff_t>(overlap), now.end());
  seen_ = now;
  return fresh;
}

}  // namespace korvex
