/*
 * Runs the desktop shell in one of two roles chosen from the process arguments. Without a display
 * it hands off to the headless path. The background role gets a hidden window, the tray, a web
 * server thread and a bot-log echo around the GTK main loop. The window role gets the dashboard
 * window until that window is destroyed. The argument vector is the user data of the shared close
 * handler, so it must outlive the main loop. Both roles load the Do-Not-Trade list before entering
 * the loop.
 */
#include "shell/desktop/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "shell/app_config.hpp"
#include "shell/bot_log_echo.hpp"
#include "shell/desktop/dashboard_window.hpp"
#include "shell/desktop/tray.hpp"
#include "shell/roles.hpp"
#include "shell/tunnel.hpp"
#include "shell/web_server.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

/// The window-event handler: a close request on the background instance's window is
/// refused (and the window hidden again); in the window role the close proceeds.
gboolean handle_window_event(GtkWidget* window, GdkEvent*, gpointer data) {
  // The user data is the process argument vector connected with the signal, and the role is read
  // from it on every close request.
  const auto* args = static_cast<const std::vector<std::string>*>(data);
  if (is_background_role(*args)) {
    gtk_widget_hide(window);
    // TRUE stops GTK's default delete handling, so the window is kept and only hidden instead of
    // being destroyed.
    return TRUE;
  }
  return FALSE;
}

// Starts a detached copy of this executable with no arguments; when the path cannot be found
// nothing happens, and the spawn's result is discarded.
void start_window_role_process() {
  std::optional<std::filesystem::path> self = current_executable_path();
  if (self) (void)spawn_detached(*self, {});
}

// Runs for SIGTERM and SIGINT, ending external access before leaving the loop; G_SOURCE_CONTINUE
// keeps the handler installed for any later signal.
gboolean quit_on_signal(gpointer) {
  end_external_access();
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

struct LogEcho {
  AppContext& ctx;
  BotLogEcho echo;

  // Reads the whole bot log on each call and prints only the lines new_lines hands back; a failed
  // read prints nothing and waits for the next call.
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

std::filesystem::path data_dir_or_fallback() {
  std::filesystem::path dir = default_data_dir();
  // An empty default falls back to the user data directory joined with the application identifier.
  if (dir.empty()) dir = std::filesystem::path(g_get_user_data_dir()) / kAppIdentifier;
  return dir;
}

/// Background role with a display: a hidden window that never gets a web view (it
/// would cost its memory for a page nobody sees), the tray, the web server and the
/// tunnel, until Quit or SIGTERM/SIGINT.
int run_tray_instance(AppContext& ctx, const AppConfig& config, const std::vector<std::string>& args) {
  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(hidden, config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(hidden), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(hidden), config.window.width, config.window.height);
  // The const_cast only fits the gpointer parameter; the handler reads the vector and never
  // changes it.
  g_signal_connect(hidden, "delete-event", G_CALLBACK(handle_window_event), const_cast<std::vector<std::string>*>(&args));

  WebServerOptions options;
  options.port = ctx.endpoints.web_port;
  WebServer server(ctx, options);
  std::thread web;
  try {
    // The web server gets its own thread because this thread runs GTK's loop; a thread that cannot
    // start aborts the process.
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
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
  LogEcho echo{ctx, {}};
  echo.copy();
  // Echoes the log every 200 milliseconds from the main loop; echo lives on this stack frame,
  // which stays alive for the whole gtk_main call.
  g_timeout_add(200, &LogEcho::tick, &echo);

  gtk_main();

  // The server is stopped before the join so that the join can return; settings are saved once
  // external access has ended, and a last copy prints lines written during shutdown.
  server.stop();
  web.join();
  end_external_access();
  save_settings_at_exit(ctx);
  echo.copy();
  gtk_widget_destroy(hidden);
  return 0;
}

struct FirstFrame {
  bool announced = false;

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<FirstFrame*>(data);
    // Only the first finished load announces; a reload finds announced set and returns at once.
    if (event != WEBKIT_LOAD_FINISHED || self->announced) return;
    self->announced = true;
    // Two animation frames: the first is being drawn when the outer callback runs.
    webkit_web_view_evaluate_javascript(
        view, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))", -1, nullptr,
        nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer) {
          std::printf("first frame painted\n");
          std::fflush(stdout);
        },
        nullptr);
  }
};

int run_window_instance(AppContext& ctx, const AppConfig& config, const DesktopOptions& options,
                        const std::vector<std::string>& args) {
  DashboardWindow window(ctx, config, data_dir_or_fallback());
  g_signal_connect(window.window(), "delete-event", G_CALLBACK(handle_window_event),
                   const_cast<std::vector<std::string>*>(&args));
  // In this role the close proceeds, so the window's destruction ends the main loop and the
  // function returns 0.
  g_signal_connect(window.window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  FirstFrame first_frame;
  if (options.announce_first_frame) {
    g_signal_connect(window.view(), "load-changed", G_CALLBACK(&FirstFrame::on_load), &first_frame);
  }
  load_do_not_trade(ctx);
  window.show();
  gtk_main();
  return 0;
}

}  // namespace

int run_desktop_shell(AppContext& ctx, const std::vector<std::string>& args, const DesktopOptions& options) {
  const bool background = is_background_role(args);
  AppConfig config = create_app_config_on_its_own_thread();
  // Without a display no window opens, and run_without_display receives only the role flag.
  if (!gtk_init_check(nullptr, nullptr)) return run_without_display(ctx, background);
  set_default_window_icon();
  if (background) return run_tray_instance(ctx, config, args);
  return run_window_instance(ctx, config, options, args);
}

}  // namespace korvex

// C linkage gives the entry an unmangled name, so it can be found by that name.
extern "C" int korvex_run_desktop_shell(korvex::AppContext& ctx, const std::vector<std::string>& args,
                                        const korvex::DesktopOptions& options) {
  return korvex::run_desktop_shell(ctx, args, options);
}
