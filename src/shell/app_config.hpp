#pragma once

#include <filesystem>
#include <string>

#include "common/outcome.hpp"
#include "shell/update_check.hpp"

namespace korvex {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Korvex Pro";
  std::string start_page = "index.html";
  int width = 1400;
  int height = 900;
};

/// The application configuration, fixed at build time.
struct AppConfig {
  std::string product_name = "Korvex Pro";
  std::string version = "2.3.1";
  /// Names the per-user settings and data folders.
  std::string identifier;
  WindowConfig window;
  /// Sent with every page file the window is given.
  std::string content_security_policy =
      "default-src * 'unsafe-inline' 'unsafe-eval' data: blob:; frame-src *; script-src * 'unsafe-inline' "
      "'unsafe-eval'; style-src * 'unsafe-inline';";
  UpdateSettings update;
};

/// The per-user folder for the window's page data (local storage) beside the settings
/// folder: $XDG_DATA_HOME (else ~/.local/share) followed by the application
/// identifier; empty when neither can be found.
std::filesystem::path default_data_dir();

/// The build's configuration. Fails when the update extension's public key, a build
/// setting, is not a minisign key.
Outcome<AppConfig> create_app_config();

/// Creates the configuration on a thread of its own with an 8 MiB stack and waits for
/// it. A thread that cannot be created stops the process ("unable to create thread
/// with 8MiB stack" and the system's error); a configuration that cannot be created
/// ends it with a line on standard error and exit code 101.
AppConfig create_app_config_on_its_own_thread();

}  // namespace korvex
