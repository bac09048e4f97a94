#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvex {

/// The background instance's tray icon, a StatusNotifierItem of our own on the session
/// bus: the application icon (as pictures and by name), the title and tooltip "Korvex
/// Pro (Daemon)", and the menu Show Dashboard, a separator, Quit, exported as a
/// com.canonical.dbusmenu menu. A left click (the host's Activate) shows the dashboard
/// as Show Dashboard does. The item registers with the tray host's watcher whenever one
/// appears on the bus, so a host that restarts shows it again.
class TrayIcon {
 public:
  /// `icon_dir` receives the icon file that hosts which look icons up by name read. A
  /// tray that cannot be built stops the process with a message; without a session bus
  /// it says so on standard error and shows nothing.
  TrayIcon(const std::string& identifier, const std::filesystem::path& icon_dir, std::function<void()> show_dashboard,
           std::function<void()> quit);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The item's title and its tooltip's title.
inline constexpr const char* kTrayTitle = "Korvex Pro (Daemon)";

}  // namespace korvex
