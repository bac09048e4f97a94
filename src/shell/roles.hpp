#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "state/app_context.hpp"

namespace korvex {

/// Whether any argument is exactly "--daemon" (case-sensitive, whole argument, any
/// position): the background role. Otherwise the window role.
bool is_background_role(const std::vector<std::string>& args);

/// Whether the command line asks to set the web password ("--set-web-password").
bool wants_set_web_password(const std::vector<std::string>& args);

/// `--set-web-password`: reads the new password from the terminal without echo (asked
/// twice), or as one line from standard input when that is not a terminal, and stores
/// its hash beside the settings file. Answers the exit code: 0 once stored, 1 with a
/// message on standard error otherwise.
int run_set_web_password(const std::filesystem::path& config_dir);

/// Whether anything answers HTTP at http://127.0.0.1:{web_port}/ within 1 s; any status
/// counts.
bool background_instance_answers(const AppContext& ctx);

/// Starts `program` with "--daemon" as a detached process whose standard input, output
/// and error are /dev/null: the terminal or pipe that started the window is not held
/// by the instance, which reports through its bot log. Answers whether it started.
bool start_background_instance(const std::filesystem::path& program);

/// The window role's first step: when no background instance answers, starts this
/// executable with `start_background_instance` and waits 1 s (also when starting
/// failed); when the executable cannot be found, goes on at once.
void ensure_background_instance(const AppContext& ctx);

/// The window role without a display to show its window on: says on standard output
/// where the background instance serves the dashboard and answers 0.
int report_dashboard_address(const AppContext& ctx);

/// Whether the toolkit could find a display to open: false only when nothing names one
/// (no `GDK_BACKEND`, `DISPLAY`, `WAYLAND_DISPLAY` or `WAYLAND_SOCKET`) and no Wayland
/// compositor listens at its default socket under `XDG_RUNTIME_DIR`. `env` answers an
/// environment variable (nullptr when unset); `exists` whether a path exists.
bool display_may_be_reachable(const std::function<const char*(const char*)>& env,
                              const std::function<bool(const std::filesystem::path&)>& exists);

/// Either role without a display, with no toolkit loaded: the background role runs
/// headless (`run_background_role` with its "No display" note), the window role says
/// where the dashboard is (`report_dashboard_address`). Answers the exit code.
int run_without_display(AppContext& ctx, bool background);

/// The background instance's last step: writes the settings out; a failure goes to the
/// bot log.
void save_settings_at_exit(AppContext& ctx);

/// The background role without a display: the web-server thread, the Do-Not-Trade list
/// loaded, the bot log copied to standard error, until one of the `termination_signals`
/// (SIGTERM, SIGINT, SIGHUP); then the server and the tunnel stop, the settings are
/// saved and it answers 0. A non-empty `startup_note` joins the bot log after the web
/// server's first line.
int run_background_role(AppContext& ctx, const std::string& startup_note = {});

}  // namespace korvex
