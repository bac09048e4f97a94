#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shell/app_config.hpp"
#include "shell/command_thread.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The page's URI scheme; the page is at korvex://app/index.html.
inline constexpr const char* kPageScheme = "korvex";
/// The script message handler behind `window.korvexBridge`.
inline constexpr const char* kBridgeHandler = "korvexBridge";

/// The window role's window: the embedded page in a web view, served through the
/// page scheme with the content security policy as a response header. The page's
/// `window.korvexBridge.invoke(name, args)` runs commands on command threads, started in
/// arrival order and running side by side, so that a slow one holds up no other; each
/// answer is settled in the page from the main thread. An answer owed to a page that
/// was reloaded or a window that was closed meanwhile goes nowhere. Local storage lives
/// in `data_dir`. Links and new windows to other origins go to the user's browser.
class DashboardWindow {
 public:
  DashboardWindow(AppContext& ctx, const AppConfig& config, const std::filesystem::path& data_dir);
  ~DashboardWindow();
  DashboardWindow(const DashboardWindow&) = delete;
  DashboardWindow& operator=(const DashboardWindow&) = delete;

  /// Starts loading the start page and shows the window.
  void show();
  GtkWindow* window() const;
  WebKitWebView* view() const;
  /// The address of the start page.
  std::string start_address() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex
