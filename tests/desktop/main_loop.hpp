#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace korvex::testing {

/// Runs the default main loop until `ready` holds or `limit` has passed.
inline bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvex::testing
