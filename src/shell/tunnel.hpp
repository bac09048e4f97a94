#pragma once

#include "state/app_context.hpp"

namespace korvex {

/// Publishes the web server through the SSH reverse tunnel, on a thread of its own.
/// Called once the web server listens. The tunnel is not built yet: this does nothing.
void spawn_external_access(AppContext& ctx);

}  // namespace korvex
