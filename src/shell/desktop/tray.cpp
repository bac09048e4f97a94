/*
 * Publishes a tray item on the session bus and serves its properties, its method calls and a small
 * menu. The constructor first writes the 128-pixel icon file and converts the icon set to ARGB
 * pictures, aborting if either fails. It then builds the menu and exports the item object and the
 * menu. Finally it owns a per-process bus name and watches for the watcher. The Impl pointer is
 * the user data of every GDBus and dbusmenu callback, so Impl stays at one heap address for the
 * object's life. Registration with the watcher happens once both the name is owned and a watcher
 * is present, in either order. The destructor releases only what was actually created.
 */
#include "shell/desktop/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "shell/desktop/icons.hpp"

namespace korvex {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIconName = "korvex-pro";

// Introspection data for the item object; only its single interface is registered, as
// interfaces[0].
const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Reports which part failed, then aborts; callers rely on it never returning.
[[noreturn]] void cannot_build(const char* what) {
  std::fprintf(stderr, "Unable to build the tray icon: %s\n", what);
  std::abort();
}

/// Writes the icon set's 128-pixel picture as `{name}.png` in `dir` for the tray host.
bool write_tray_icon(const std::filesystem::path& dir, const std::string& name) {
  // A directory that cannot be created is not reported here; the file write then fails and the
  // function answers false.
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  for (const IconPicture& icon : icon_set()) {
    // Only the first 128-pixel picture is written, and it overwrites any earlier file; with no
    // picture of that size the function answers false.
    if (icon.size != 128) continue;
    std::ofstream out(dir / (name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(icon.png.data(), static_cast<std::streamsize>(icon.png.size()));
    return static_cast<bool>(out);
  }
  return false;
}

/// The icon set as the item's pictures: width, height and ARGB32 pixels in network byte
/// order, as the protocol has them. Nothing when a picture does not decode.
GVariant* icon_pixmaps() {
  GVariantBuilder pictures;
  g_variant_builder_init(&pictures, G_VARIANT_TYPE("a(iiay)"));
  for (const IconPicture& icon : icon_set()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // Each picture is decoded from its embedded PNG bytes; a loader that cannot be made ends the
    // whole conversion.
    if (loader == nullptr) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    }
    // The loop below reads one byte per channel in R, G, B order, so only 8-bit RGB pictures are
    // accepted; any other picture drops every picture built so far.
    if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
      g_object_unref(loader);
      g_variant_builder_clear(&pictures);
      return nullptr;
    }
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::string argb;
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      // Rows are addressed through the rowstride because a row may be padded beyond width times
      // channels.
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
        // Each pixel is reordered to A, R, G, B. For example RGBA (10, 20, 30, 128) becomes bytes
        // 128, 10, 20, 30. A picture without alpha gets 0xff, fully opaque.
        argb += static_cast<char>(alpha ? p[3] : 0xff);
        argb.append(reinterpret_cast<const char*>(p), 3);
      }
    }
    // Element size 1 marks the data as plain bytes; for a 32-pixel picture argb holds 32 * 32 * 4
    // = 4096 of them.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The @ay form takes the floating byte array as it is, so the builder adopts it.
    g_variant_builder_add(&pictures, "(ii@ay)", width, height, bytes);
    g_object_unref(loader);
  }
  // Sinking the result gives Impl a strong reference of its own, which the destructor releases.
  return g_variant_ref_sink(g_variant_builder_end(&pictures));
}

// A fresh empty a(iiay) array for each call, used where the item has no picture.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// State shared by the bus callbacks; the object, name_owner and watcher_watch ids stay 0 until the
// matching registration succeeds, which tells the destructor what to undo.
struct TrayIcon::Impl {
  std::string identifier;
  std::string icon_dir;
  std::function<void()> show_dashboard;
  std::function<void()> quit;
  GVariant* pixmaps = nullptr;
  DbusmenuServer* menu = nullptr;
  DbusmenuMenuitem* root = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  std::string bus_name;
  bool name_owned = false;
  bool watcher_present = false;

  /// The watcher learns of the item once the item's name is ours and a watcher is
  /// there, and again each time a watcher appears.
  void register_with_watcher() {
    // Whichever of the two events comes second triggers the call. For example, if the watcher
    // appears first, nothing is sent until on_name_acquired sets name_owned. The call sends no
    // reply handler and ignores the outcome.
    if (!name_owned || !watcher_present) return;
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->name_owned = true;
    self->register_with_watcher();
  }
  // Losing the name only clears the flag, so no registration is sent until the name is acquired
  // again.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->name_owned = false; }
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = true;
    self->register_with_watcher();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // Clearing the flag means the next appearance of a watcher registers the item anew.
    static_cast<Impl*>(data)->watcher_present = false;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // ContextMenu: the host shows the exported menu itself; SecondaryActivate (a middle
    // click) and Scroll do nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") == 0) self->show_dashboard();
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                          gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->identifier.c_str());
    if (name == "Title") return g_variant_new_string(kTrayTitle);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(kIconName);
    // A new reference is handed out, so the stored pictures outlive whatever the caller does with
    // the returned value.
    if (name == "IconPixmap") return g_variant_ref(self->pixmaps);
    if (name == "IconThemePath") return g_variant_new_string(self->icon_dir.c_str());
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    // The tooltip has an empty icon name, no pictures, the tray title as its title and an empty
    // body.
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), kTrayTitle, "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // Any name outside the interface's list gets the standard unknown-property error and no value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property \"%s\"", property);
    return nullptr;
  }

  static void on_show(DbusmenuMenuitem*, guint, gpointer data) { static_cast<Impl*>(data)->show_dashboard(); }
  static void on_quit(DbusmenuMenuitem*, guint, gpointer data) { static_cast<Impl*>(data)->quit(); }

  // A null label makes a separator with no activation handler; otherwise the callback receives
  // this Impl.
  void add_item(const char* label, GCallback activated) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (item == nullptr) cannot_build("a menu item");
    if (label != nullptr) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, activated, this);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    }
    dbusmenu_menuitem_child_append(root, item);
    // The reference from dbusmenu_menuitem_new is released once the item is appended under the
    // root.
    g_object_unref(item);
  }
};

TrayIcon::TrayIcon(const std::string& identifier, const std::filesystem::path& icon_dir,
                   std::function<void()> show_dashboard, std::function<void()> quit)
    : impl_(std::make_unique<Impl>()) {
  Impl& tray = *impl_;
  tray.identifier = identifier;
  tray.icon_dir = icon_dir.string();
  tray.show_dashboard = std::move(show_dashboard);
  tray.quit = std::move(quit);
  // The icon file and pictures are made before any bus work, so failing at either aborts before
  // anything is exported.
  if (!write_tray_icon(icon_dir, kIconName)) cannot_build("the icon file cannot be written");
  tray.pixmaps = icon_pixmaps();
  if (tray.pixmaps == nullptr) cannot_build("the icon's pictures");

  tray.root = dbusmenu_menuitem_new();
  if (tray.root == nullptr) cannot_build("the menu");
  // The order of these calls is the menu's order: Show Dashboard, a separator, Quit.
  tray.add_item("Show Dashboard", G_CALLBACK(&Impl::on_show));
  tray.add_item(nullptr, nullptr);
  tray.add_item("Quit", G_CALLBACK(&Impl::on_quit));

  GError* error = nullptr;
  tray.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray.bus == nullptr) {
    std::fprintf(stderr, "No tray icon: the session bus cannot be reached (%s)\n", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    // Without a bus the constructor stops here, keeping the menu and pictures; the destructor
    // frees them through its null checks.
    return;
  }
  // The menu server exports on this same shared connection.
  tray.menu = dbusmenu_server_new(kMenuPath);
  if (tray.menu == nullptr) cannot_build("the menu");
  dbusmenu_server_set_root(tray.menu, tray.root);

  tray.node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  if (tray.node == nullptr) cannot_build("the item's interface");
  // Static, because the registration keeps a pointer to the vtable for as long as the object stays
  // exported; there is no property setter since every property is read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  tray.object = g_dbus_connection_register_object(tray.bus, kItemPath, tray.node->interfaces[0], &vtable, &tray,
                                                  nullptr, &error);
  if (tray.object == 0) {
    std::fprintf(stderr, "No tray icon: the item cannot be exported (%s)\n", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    // With the object not exported, no name is owned and no watcher is watched, so the item never
    // registers.
    return;
  }
  // The process id makes the name unique per process; pid 4242 gives
  // org.kde.StatusNotifierItem-4242-1.
  tray.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  tray.name_owner = g_bus_own_name_on_connection(tray.bus, tray.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 &Impl::on_name_acquired, &Impl::on_name_lost, &tray, nullptr);
  tray.watcher_watch = g_bus_watch_name_on_connection(tray.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, &tray,
                                                      nullptr);
}

TrayIcon::~TrayIcon() {
  Impl& tray = *impl_;
  // Watching and ownership stop first, so no callback reaches Impl while the object and menu are
  // being released; the connection, which the others use, is released last.
  if (tray.watcher_watch != 0) g_bus_unwatch_name(tray.watcher_watch);
  if (tray.name_owner != 0) g_bus_unown_name(tray.name_owner);
  if (tray.object != 0) g_dbus_connection_unregister_object(tray.bus, tray.object);
  if (tray.node != nullptr) g_dbus_node_info_unref(tray.node);
  if (tray.menu != nullptr) g_object_unref(tray.menu);
  if (tray.root != nullptr) g_object_unref(tray.root);
  if (tray.pixmaps != nullptr) g_variant_unref(tray.pixmaps);
  if (tray.bus != nullptr) g_object_unref(tray.bus);
}

}  // namespace korvex
