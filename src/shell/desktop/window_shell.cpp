#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/app_config.hpp"
#include "shell/desktop/dashboard_window.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/toolkit.hpp"
#include "shell/roles.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

struct FirstFrame {
  bool announced = false;

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<FirstFrame*>(data);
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

std::filesystem::path data_dir_or_fallback() {
  std::filesystem::path dir = default_data_dir();
  if (dir.empty()) dir = std::filesystem::path(g_get_user_data_dir()) / kAppIdentifier;
  return dir;
}

int run_window_instance(AppContext& ctx, const AppConfig& config, const DesktopOptions& options,
                        const std::vector<std::string>& args) {
  DashboardWindow window(ctx, config, data_dir_or_fallback());
  g_signal_connect(window.window(), "delete-event", G_CALLBACK(handle_window_event),
                   const_cast<std::vector<std::string>*>(&args));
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

int run_window_shell(AppContext& ctx, const std::vector<std::string>& args, const DesktopOptions& options) {
  AppConfig config = create_app_config_on_its_own_thread();
  if (!start_toolkit(true)) return run_without_display(ctx, false);
  return run_window_instance(ctx, config, options, args);
}

}  // namespace korvex

extern "C" int korvex_run_window_shell(korvex::AppContext& ctx, const std::vector<std::string>& args,
                                       const korvex::DesktopOptions& options) {
  return korvex::run_window_shell(ctx, args, options);
}
