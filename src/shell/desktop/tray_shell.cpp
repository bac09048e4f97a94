/*
 * Runs the tray-only module's background instance. The toolkit is started without OpenGL, and
 * without a display the headless path runs. Otherwise the hidden window, the web server thread,
 * the tray and the periodic bot-log echo stay alive around the GTK main loop until Quit or a
 * termination signal. Teardown then stops the server, saves settings and prints the last log
 * lines.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "shell/app_config.hpp"
#include "shell/bot_log_echo.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/toolkit.hpp"
#include "shell/desktop/tray.hpp"
#include "shell/roles.hpp"
#include "shell/tunnel.hpp"
#include "shell/web_server.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

// Started from the tray's Show Dashboard and Activate; launches a detached copy of this executable
// with no arguments and ignores the spawn's result.
void start_window_role_process() {
  std::optional<std::filesystem::path> self = current_executable_path();
  if (self) (void)spawn_detached(*self, {});
}

// Stays installed after firing, so each further signal again ends external access and leaves the
// loop.
gboolean quit_on_signal(gpointer) {
  end_external_access();
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

struct LogEcho {
  AppContext& ctx;
  BotLogEcho echo;

  // Prints only the lines new_lines returns from the full log; a failed read is skipped until the
  // next 200-millisecond tick.
  void copy() {
    Outcome<std::vector<std::string>> log = get_bot_log(ctx);
    if (!log.ok()) return;
    for (const std::string& line : echo.new_lines(log.value())) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  static gboolean tick(gpointer data) {
    static_cast<LogEcho*>(data)->copy();
    return G_SOURCE_CONTINUE;
  }
};

/// A hidden window that never gets a web view (it would cost its memory for a page
/// nobody sees), the tray, the web server and the tunnel, until Quit or one of the
/// `termination_signals`.
int run_tray_instance(AppContext& ctx, const AppConfig& config, const std::vector<std::string>& args) {
  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(hidden, config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(hidden), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(hidden), config.window.width, config.window.height);
  g_signal_connect(hidden, "delete-event", G_CALLBACK(handle_window_event), const_cast<std::vector<std::string>*>(&args));

  WebServerOptions options;
  options.port = ctx.endpoints.web_port;
  WebServer server(ctx, options);
  std::thread web;
  try {
    // The server runs off the GTK thread; if the thread cannot be created the process aborts.
    web = std::thread([&] { run_web_server(ctx, server); });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::abort();
  }

  std::filesystem::path icons = std::filesystem::path(g_get_user_runtime_dir()) / config.identifier / "icons";
  TrayIcon tray(config.identifier, icons, start_window_role_process, [] {
    end_external_access();
    gtk_main_quit();
  });

  load_do_not_trade(ctx);
  // Every signal termination_signals lists gets the same quit handler, delivered on the main loop
  // rather than at interrupt time.
  for (int sig : termination_signals()) g_unix_signal_add(sig, quit_on_signal, nullptr);
  LogEcho echo{ctx, {}};
  echo.copy();
  g_timeout_add(200, &LogEcho::tick, &echo);

  gtk_main();

  // The stop comes before the join so the server thread can finish; the final copy catches lines
  // logged during shutdown.
  server.stop();
  web.join();
  end_external_access();
  save_settings_at_exit(ctx);
  echo.copy();
  gtk_widget_destroy(hidden);
  return 0;
}

}  // namespace

int run_tray_shell(AppContext& ctx, const std::vector<std::string>& args, const DesktopOptions&) {
  AppConfig config = create_app_config_on_its_own_thread();
  // false means no OpenGL driver is loaded, since this process never shows a web view; the
  // DesktopOptions are not used in this role.
  if (!start_toolkit(false)) return run_without_display(ctx, true);
  return run_tray_instance(ctx, config, args);
}

}  // namespace korvex

// C linkage exports the unmangled name kTrayModuleEntry refers to.
extern "C" int korvex_run_tray_shell(korvex::AppContext& ctx, const std::vector<std::string>& args,
                                     const korvex::DesktopOptions& options) {
  return korvex::run_tray_shell(ctx, args, options);
}
