#pragma once

#include <string>
#include <vector>

#include "state/app_context.hpp"

namespace korvex {

struct DesktopOptions {
  /// The testing program prints "first frame painted" on standard output once the page
  /// has produced its first frame (for the start-up benchmark).
  bool announce_first_frame = false;
};

/// The background role with the toolkit: the hidden window, the tray, the web server
/// and the tunnel until Quit, SIGTERM or SIGINT (0); without a display it runs headless.
/// Loads the Do-Not-Trade list. Answers the exit code.
int run_tray_shell(AppContext& ctx, const std::vector<std::string>& args, const DesktopOptions& options);

/// The window role: the dashboard window until it is closed (0); without a display it
/// says where the background instance serves the dashboard (0). Loads the Do-Not-Trade
/// list. Answers the exit code.
int run_window_shell(AppContext& ctx, const std::vector<std::string>& args, const DesktopOptions& options);

/// The modules the programs load the shells from, beside the executable: the tray's
/// maps no WebKit, and a background instance without a display loads neither.
inline constexpr const char* kTrayModuleName = "korvex-tray.so";
inline constexpr const char* kWindowModuleName = "korvex-window.so";
/// The entry each module exports, with the signature of `korvex_run_tray_shell`.
inline constexpr const char* kTrayModuleEntry = "korvex_run_tray_shell";
inline constexpr const char* kWindowModuleEntry = "korvex_run_window_shell";

}  // namespace korvex

/// `run_tray_shell` and `run_window_shell`, as the modules export them.
extern "C" int korvex_run_tray_shell(korvex::AppContext& ctx, const std::vector<std::string>& args,
                                     const korvex::DesktopOptions& options);
extern "C" int korvex_run_window_shell(korvex::AppContext& ctx, const std::vector<std::string>& args,
                                       const korvex::DesktopOptions& options);
