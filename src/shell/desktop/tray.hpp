#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvex {

/// The background instance's tray icon: the application icon, the title "Korvex Pro
/// (Daemon)" and the menu Show Dashboard, a separator, Quit. The tray protocol sends no
/// clicks on the icon itself, so a left click opens the menu.
class TrayIcon {
 public:
  /// `icon_dir` receives the icon file the tray host reads. A tray that cannot be built
  /// stops the process with a message.
  TrayIcon(const std::string& identifier, const std::filesystem::path& icon_dir, std::function<void()> show_dashboard,
           std::function<void()> quit);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The tray's title.
inline constexpr const char* kTrayTitle = "Korvex Pro (Daemon)";

}  // namespace korvex
