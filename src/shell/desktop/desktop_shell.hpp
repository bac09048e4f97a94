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

/// Runs the process's role in the desktop shell and answers the exit code. Window role:
/// the dashboard window until it is closed (0); without a display it says where the
/// background instance serves the dashboard (0). Background role with a display: the
/// hidden window, the tray, the web server and the tunnel until Quit, SIGTERM or SIGINT
/// (0); without a display it runs headless. Both roles load the Do-Not-Trade list.
int run_desktop_shell(AppContext& ctx, const std::vector<std::string>& args, const DesktopOptions& options);

/// The name of the module the programs load `run_desktop_shell` from, beside the
/// executable: a background instance without a display never loads the toolkit.
inline constexpr const char* kDesktopModuleName = "korvex-desktop.so";

}  // namespace korvex

/// `run_desktop_shell`, as the module exports it.
extern "C" int korvex_run_desktop_shell(korvex::AppContext& ctx, const std::vector<std::string>& args,
                                        const korvex::DesktopOptions& options);
