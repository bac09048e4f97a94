#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Changes nothing: the universe has no cache, every `get_universe` and scan fetches it
/// afresh. Always "Universe refresh triggered".
Outcome<std::string> refresh_universe(AppContext& ctx);

}  // namespace korvex
