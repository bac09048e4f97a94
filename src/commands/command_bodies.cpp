#include "commands/command_bodies.hpp"

#include "engine/portfolio_ops.hpp"

namespace korvex {

Outcome<std::string> refresh_universe(AppContext&) { return std::string("Universe refresh triggered"); }

Outcome<std::string> reset_paper(AppContext& ctx) { return panic_sell(ctx); }

}  // namespace korvex
