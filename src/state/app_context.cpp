/*
 * Opens the context's one settings store on first use, sending its notices to the bot log, and
 * finds the default per-user settings folder from the environment.
 */
#include "state/app_context.hpp"

#include <cstdlib>

#include "state/process_state.hpp"

namespace korvex {

Outcome<SettingsStore*> AppContext::open_settings() {
  if (config_dir.empty()) {
    return fail("Could not determine the application data folder");
  }
  std::call_once(store_once_, [this] {
    SettingsStoreOptions options;
    // The headless instance copies the bot log to standard error as well.
    options.notice = [this](std::string line) { append_bot_log(*this, std::move(line)); };
    store_ = std::make_unique<SettingsStore>(config_dir / kSettingsFileName, options);
  });
  // This runs on every opening, not only the first one.
  store_->refresh_from_disk();
  return store_.get();
}

std::filesystem::path default_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME falls through to HOME. With neither set, the empty path
  // makes open_settings fail.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / kAppIdentifier;
  return {};
}

}  // namespace korvex
