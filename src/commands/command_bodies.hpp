#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Changes nothing: the universe has no cache, every `get_universe` and scan fetches it
/// afresh. Always "Universe refresh triggered".
Outcome<std::string> refresh_universe(AppContext& ctx);

/// Runs the panic sell and answers its result unchanged, in whatever trading mode is in
/// force (in live mode it sells the live holdings).
Outcome<std::string> reset_paper(AppContext& ctx);

}  // namespace korvex
