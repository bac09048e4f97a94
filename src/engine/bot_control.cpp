#include "engine/bot_control.hpp"

#include <chrono>
#include <cmath>

#include "engine/exits.hpp"
#include "engine/scan_cycle.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

constexpr std::chrono::milliseconds kPassPause{10000};

std::chrono::milliseconds scaled(const AppContext& app, std::chrono::milliseconds span) {
  return std::chrono::milliseconds(std::llround(static_cast<double>(span.count()) * app.pause_scale));
}

// The test before a pass. Deciding to end and telling so is one step against
// `start_bot`: a start that comes after it finds no loop and starts one.
bool carry_on(AppContext& app, bool context_ending) {
  return app.bot_loop_alive.with([&](bool& alive) {
    if (!context_ending && app.bot_running.load()) return true;
    alive = false;
    append_bot_log(app, "Bot stopped");
    return false;
  });
}

}  // namespace

Outcome<std::string> start_bot(AppContext& app) {
  app.bot_loop_alive.with([&](bool& alive) {
    app.bot_running.store(true);
    if (alive) return;
    alive = true;
    app.bot_loop.start([&app] { run_bot_loop(app); });
  });
  return std::string("Bot started");
}

Outcome<std::string> stop_bot(AppContext& app) {
  app.bot_running.store(false);
  return std::string("Bot stopped");
}

Outcome<bool> get_bot_state(AppContext& app) { return app.bot_running.load(); }

Outcome<std::string> run_once(AppContext& app) {
  append_bot_log(app, "Manual RUN ONCE triggered");
  (void)manage_positions(app);
  return run_scan_cycle(app);
}

void run_bot_loop(AppContext& app) {
  append_bot_log(app, "Bot started - scanning universe...");
  // A pause of 0 answers at once whether the context is ending.
  while (carry_on(app, !app.bot_loop.pause(std::chrono::milliseconds(0)))) {
    Outcome<std::string> scan = run_scan_cycle(app);
    if (scan.ok() && scan.value().find("no trades") == std::string::npos) append_bot_log(app, scan.value());
    (void)manage_positions(app);
    if (!app.bot_loop.pause(scaled(app, kPassPause))) {
      (void)carry_on(app, true);
      return;
    }
  }
}

}  // namespace korvex
