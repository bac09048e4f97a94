#include "commands/command_bodies.hpp"

namespace korvex {

Outcome<std::string> refresh_universe(AppContext&) { return std::string("Universe refresh triggered"); }

}  // namespace korvex
