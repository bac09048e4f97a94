#include "shell/tunnel.hpp"

namespace korvex {

void spawn_external_access(AppContext&) {}

}  // namespace korvex
