#include "shell/desktop/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "shell/desktop/icons.hpp"

namespace korvex {

namespace {

[[noreturn]] void cannot_build(const char* what) {
  std::fprintf(stderr, "Unable to build the tray icon: %s\n", what);
  std::abort();
}

/// Writes the icon set's 128-pixel picture as `{name}.png` in `dir` for the tray host.
bool write_tray_icon(const std::filesystem::path& dir, const std::string& name) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  for (const IconPicture& icon : icon_set()) {
    if (icon.size != 128) continue;
    std::ofstream out(dir / (name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(icon.png.data(), static_cast<std::streamsize>(icon.png.size()));
    return static_cast<bool>(out);
  }
  return false;
}

}  // namespace

struct TrayIcon::Impl {
  std::function<void()> show_dashboard;
  std::function<void()> quit;
  GDBusConnection* bus = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;

  static void on_show(GtkMenuItem*, gpointer data) { static_cast<Impl*>(data)->show_dashboard(); }
  static void on_quit(GtkMenuItem*, gpointer data) { static_cast<Impl*>(data)->quit(); }
};

TrayIcon::TrayIcon(const std::string& identifier, const std::filesystem::path& icon_dir,
                   std::function<void()> show_dashboard, std::function<void()> quit)
    : impl_(std::make_unique<Impl>()) {
  impl_->show_dashboard = std::move(show_dashboard);
  impl_->quit = std::move(quit);
  const std::string icon_name = "korvex-pro";
  if (!write_tray_icon(icon_dir, icon_name)) cannot_build("the icon file cannot be written");

  impl_->menu = gtk_menu_new();
  GtkWidget* show_item = gtk_menu_item_new_with_label("Show Dashboard");
  GtkWidget* separator = gtk_separator_menu_item_new();
  GtkWidget* quit_item = gtk_menu_item_new_with_label("Quit");
  if (impl_->menu == nullptr || show_item == nullptr || separator == nullptr || quit_item == nullptr) cannot_build("the menu");
  g_signal_connect(show_item, "activate", G_CALLBACK(&Impl::on_show), impl_.get());
  g_signal_connect(quit_item, "activate", G_CALLBACK(&Impl::on_quit), impl_.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), show_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), separator);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), quit_item);
  gtk_widget_show_all(impl_->menu);
  g_object_ref_sink(impl_->menu);

  // The indicator library opens its session-bus connection and watches for the tray
  // host's name at once, and loses the icon for good when the name's owner is reported
  // first. With the shared connection already open, its own comes back in one step,
  // well before the owner's answer can.
  GError* bus_error = nullptr;
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus_error != nullptr) g_error_free(bus_error);

  impl_->indicator = app_indicator_new_with_path(identifier.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (impl_->indicator == nullptr) cannot_build("the indicator");
  app_indicator_set_title(impl_->indicator, kTrayTitle);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIcon::~TrayIcon() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->bus != nullptr) g_object_unref(impl_->bus);
  if (impl_->menu != nullptr) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

}  // namespace korvex
