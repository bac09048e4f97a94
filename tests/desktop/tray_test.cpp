/*
 * Drives a background instance on a test desktop session through the status-notifier protocol.
 * FakeWatcher takes the watcher's name on the session bus and records registering items, and the
 * helpers read the item's properties and its dbusmenu over that same connection. Each helper call
 * is issued asynchronously and the default main loop is spun until the reply arrives, because the
 * fake watcher's handlers also run on that loop. The tests check properties, the menu, windows
 * started by clicks, re-registration after a watcher restart, and that quitting or signals end the
 * instance and its fake ssh; the last test hides /proc to check module lookup.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <utility>

#include "desktop/desktop_support.hpp"
#include "desktop/main_loop.hpp"
#include "platform/process.hpp"
#include "shell/http_test_support.hpp"
#include "shell/tunnel.hpp"
#include "state/app_context.hpp"

namespace korvex {
namespace {

using testing::free_port;
using testing::spin_until;
using testing::TempDir;

// Introspection data for the watcher object; only its first interface is registered, with methods
// handled by on_call and property reads by on_get.
const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

/// Stands in for the desktop's tray host: owns the watcher's name on the session bus
/// and records the items that register.
class FakeWatcher {
 public:
  // Where a registered item answers: `service` is a bus name and `path` its object path; the
  // helpers below address every call with both.
  struct Item {
    std::string service;
    std::string path;
  };

  // With no session bus every handle stays null or zero and owned() never turns true, so the
  // tests' waits fail instead of crashing. The object is exported before the name is requested, so
  // a caller that sees the name appear reaches an object that answers.
  FakeWatcher() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The vtable must outlive the registration, hence static; with no set handler every property
    // is read-only.
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    // `owned_` flips only in the name-acquired callback, which runs from the main loop; callers
    // must spin until owned() before launching anything that registers.
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->owned_ = true; },
        nullptr, this, nullptr);
  }
  // Undoes the setup in reverse order; each step is guarded because the constructor can stop early
  // when there is no bus.
  ~FakeWatcher() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  bool owned() const { return owned_; }
  const std::vector<Item>& items() const { return items_; }
  GDBusConnection* bus() const { return bus_; }

 private:
  // Both register methods get an empty reply, but only item registrations are recorded; a repeated
  // registration is appended again.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string s = service;
      // Items name either their object path (on the caller's connection) or a bus name.
      if (!s.empty() && s[0] == '/') {
        self->items_.push_back({sender, s});
      } else {
        self->items_.push_back({s, "/StatusNotifierItem"});
      }
    }
    // A null value sends the empty tuple reply; the invocation is consumed here for every method
    // name.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Any property other than the two fixed ones gets the item list, each entry the service and path
  // joined, e.g. ":1.7/StatusNotifierItem".
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const Item& item : self->items_) g_variant_builder_add(&builder, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&builder);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  // Kept in arrival order; the tests read the first entry as the daemon's item.
  std::vector<Item> items_;
};

/// Calls a method and waits for its answer while the main loop keeps running, so the
/// fake watcher can answer calls meanwhile. Nothing on failure.
GVariant* call(GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  // Lives on this frame; the reply callback writes into it through the user-data pointer.
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  } reply;
  // 5000 ms D-Bus timeout; the floating `parameters` variant is consumed by the call.
  g_dbus_connection_call(
      bus, item.service.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Reply*>(data);
        // Null on any error or timeout; the error itself is discarded.
        out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        out->done = true;
      },
      &reply);
  // Spinning the default context lets both the fake watcher's handlers and this reply callback run
  // on this thread.
  spin_until([&] { return reply.done; });
  return reply.value;
}

/// The value of one of the item's properties; nothing when it does not answer.
GVariant* item_value(GDBusConnection* bus, const FakeWatcher::Item& item, const char* name) {
  // Properties.Get answers "(v)"; the value is unwrapped below.
  GVariant* value = call(bus, item, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (value == nullptr) return nullptr;
  GVariant* inner = nullptr;
  // The inner variant is returned with its own reference, so the outer tuple can be released.
  g_variant_get(value, "(v)", &inner);
  g_variant_unref(value);
  return inner;
}

// Text for string and object-path properties (Menu is an object path); otherwise a placeholder
// that makes a failed EXPECT_EQ show what went wrong.
std::string item_property(GDBusConnection* bus, const FakeWatcher::Item& item, const char* name) {
  GVariant* inner = item_value(bus, item, name);
  if (inner == nullptr) return "<no answer>";
  std::string text = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(inner, nullptr)
                         : "<not a text>";
  g_variant_unref(inner);
  return text;
}

// Defaults in menu_layout follow dbusmenu: a missing type means "standard" and a missing enabled
// means true.
struct MenuEntry {
  int id;
  std::string type;
  std::string label;
  bool enabled;
};

// Asks for the layout from the root id 0 at unlimited depth (-1) with all properties, then
// flattens only the root's direct children, skipping those marked invisible.
std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& menu_path) {
  std::vector<MenuEntry> entries;
  // Null-terminated empty string array for the "^as" argument: no property filter.
  const gchar* none[] = {nullptr};
  GVariant* value = call(bus, item, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  if (value == nullptr) return entries;
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The root is "(ia{sv}av)": id, properties, and child index 2 holding variants that each box
  // another "(ia{sv}av)".
  g_variant_get(value, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    MenuEntry entry{id, "standard", "", true};
    const gchar* text = nullptr;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    gboolean visible = TRUE;
    // An entry with no "visible" key is kept; one with visible=false is left out.
    if (!g_variant_lookup(props, "visible", "b", &visible) || visible) entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(value);
  return entries;
}

void menu_click(GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& menu_path, int id) {
  // dbusmenu Event: item id, event "clicked", an int32 0 as data and timestamp 0; the reply is
  // discarded.
  GVariant* value = call(bus, item, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (value != nullptr) g_variant_unref(value);
}

void item_call(GDBusConnection* bus, const FakeWatcher::Item& item, const char* method) {
  // The arguments are the x and y screen coordinates the item's methods take.
  GVariant* value = call(bus, item, item.path, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10));
  if (value != nullptr) g_variant_unref(value);
}

TEST(TrayIcon, ShowsTheMenuStartsWindowsOnClicksAndQuitsWithItsTunnel) {
  // The shared test display and session bus are started once for the whole run.
  ASSERT_TRUE(testing::DesktopSession::get().ready()) << "Xvfb or dbus-daemon could not be started";
  // Held through a pointer so the watcher can be destroyed and recreated later to mimic a tray
  // host restart.
  auto watcher = std::make_unique<FakeWatcher>();
  // The watcher must own its name before the daemon starts, so the daemon finds a watcher to
  // register with.
  ASSERT_TRUE(spin_until([&] { return watcher->owned(); }));

  TempDir home, tools;
  std::filesystem::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  // `exec` keeps the pid, so ssh.pid names the sleeping process the daemon must end.
  testing::write_script(tools.path() / "ssh", "echo $$ > '" + tools.path().string() + "/ssh.pid'\necho 'x " +
                                                  std::string(kTunnelAnnouncementMarker) +
                                                  " https://abc.lhr.life'\nexec sleep 600\n");
  // The tools folder comes first on PATH, so "ssh" resolves to the fake script.
  testing::Launched daemon(testing::testing_program_path(), {"--daemon"},
                           {"XDG_CONFIG_HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                            "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                            "KORVEX_TEST_WEB_PORT=" + std::to_string(free_port()), "KORVEX_TEST_TUNNEL_HOST=127.0.0.1",
                            "PATH=" + tools.path().string() + ":" + std::getenv("PATH")},
                           home.path());
  ASSERT_TRUE(spin_until([&] { return !watcher->items().empty(); })) << daemon.standard_error();
  // Exactly one registration, not one per retry.
  ASSERT_EQ(watcher->items().size(), 1u);
  // Copied, so it still holds after the watcher and its item list are replaced.
  const FakeWatcher::Item item = watcher->items()[0];
  GDBusConnection* bus = watcher->bus();
  EXPECT_EQ(item_property(bus, item, "Title"), "Korvex Pro (Daemon)");
  EXPECT_EQ(item_property(bus, item, "Status"), "Active");
  EXPECT_EQ(item_property(bus, item, "IconName"), "korvex-pro");
  std::string icon_dir = item_property(bus, item, "IconThemePath");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(icon_dir) / "korvex-pro.png")) << icon_dir;
  const std::string menu_path = item_property(bus, item, "Menu");

  if (GVariant* tooltip = item_value(bus, item, "ToolTip"); tooltip != nullptr) {
    // Tooltip is (icon name, pixmaps, title, text); child 2 is the title.
    ASSERT_TRUE(g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")));
    const gchar* title = nullptr;
    g_variant_get_child(tooltip, 2, "&s", &title);
    EXPECT_STREQ(title, "Korvex Pro (Daemon)");
    g_variant_unref(tooltip);
  } else {
    ADD_FAILURE() << "no ToolTip";
  }
  // The icon set as ARGB pictures, for hosts that draw pixels rather than look names up.
  if (GVariant* pixmaps = item_value(bus, item, "IconPixmap"); pixmaps != nullptr) {
    ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
      gint32 width = 0, height = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
      EXPECT_EQ(width, height);
      // Four bytes per pixel, so a 32x32 picture carries 4096 bytes.
      EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(width) * height * 4);
      sizes.push_back(width);
      g_variant_unref(bytes);
    }
    // Exactly these three sizes, in this order.
    EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
    g_variant_unref(pixmaps);
  } else {
    ADD_FAILURE() << "no IconPixmap";
  }

  std::vector<MenuEntry> menu = menu_layout(bus, item, menu_path);
  // Only visible entries are counted.
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].type, "standard");
  EXPECT_EQ(menu[0].label, "Show Dashboard");
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].type, "standard");
  EXPECT_EQ(menu[2].label, "Quit");
  EXPECT_TRUE(menu[2].enabled);

  // The tray role loads neither the web view nor a GL driver.
  const std::string maps = testing::read_file("/proc/" + std::to_string(daemon.pid()) + "/maps");
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libLLVM", "libGLX_mesa", "libEGL"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }

  // The fake ssh writes its pid before anything else, so an empty file means it has not started
  // yet.
  ASSERT_TRUE(spin_until([&] { return !testing::read_file(tools.path() / "ssh.pid").empty(); }));
  const pid_t ssh = std::stoi(testing::read_file(tools.path() / "ssh.pid"));

  // Show Dashboard and a left click on the icon (the host's Activate) each start a
  // window-role process; the tray collects each one that ends, so none is left a zombie.
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"Show Dashboard", [&] { menu_click(bus, item, menu_path, menu[0].id); }},
      {"left click", [&] { item_call(bus, item, "Activate"); }},
      {"Show Dashboard again", [&] { menu_click(bus, item, menu_path, menu[0].id); }},
  };
  // The ways run in order against the same daemon; each must leave exactly one window process.
  for (const auto& [way, act] : ways) {
    SCOPED_TRACE(way);
    act();
    std::vector<pid_t> windows;
    ASSERT_TRUE(spin_until([&] {
      // With `false`, programs_of lists the window-role instances under this home.
      windows = testing::programs_of(home.path(), false);
      return !windows.empty();
    }));
    ASSERT_EQ(windows.size(), 1u);
    // The tray's own start-up setting that keeps GL away is not passed on to a window.
    std::string env = testing::read_file("/proc/" + std::to_string(windows[0]) + "/environ");
    // /proc environ is NUL-separated "NAME=value" text, so finding the name with "=" tests whether
    // the variable is present.
    EXPECT_EQ(env.find("GDK_GL="), std::string::npos);
    ::kill(windows[0], SIGKILL);
    // A zombie keeps its /proc entry, so the entry vanishing shows the tray collected the killed
    // child.
    EXPECT_TRUE(spin_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(windows[0])); }));
  }

  // A tray host that restarts gets the item again from the new watcher.
  watcher.reset();
  watcher = std::make_unique<FakeWatcher>();
  ASSERT_TRUE(spin_until([&] { return watcher->owned(); }));
  ASSERT_TRUE(spin_until([&] { return !watcher->items().empty(); })) << daemon.standard_error();
  // Same bus name as before, so the daemon kept its item rather than starting a new one.
  EXPECT_EQ(watcher->items()[0].service, item.service);
  EXPECT_EQ(item_property(watcher->bus(), watcher->items()[0], "Title"), "Korvex Pro (Daemon)");

  EXPECT_TRUE(testing::process_alive(ssh));
  // The original item and menu path are still valid; only the connection used comes from the new
  // watcher.
  menu_click(watcher->bus(), item, menu_path, menu[2].id);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.standard_error();
  // Quitting from the menu ended the tunnel's ssh too.
  EXPECT_FALSE(testing::process_alive(ssh));
  EXPECT_NE(daemon.standard_error().find("[Web Server] Secure external access at https://abc.lhr.life"), std::string::npos);
}

TEST(TrayIcon, SigtermSigintAndSighupEndTheInstanceAndAskItsSshToEnd) {
  ASSERT_TRUE(testing::DesktopSession::get().ready()) << "Xvfb or dbus-daemon could not be started";
  // Each signal gets a fresh home, tools folder and daemon.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir home, tools;
    std::filesystem::create_directories(home.path() / "run");
    ::chmod((home.path() / "run").c_str(), 0700);
    const std::string t = tools.path().string();
    // The TERM trap writes "TERM" to `signalled` and exits 0; short sleeps in a loop let the shell
    // run the trap soon after the signal.
    testing::write_script(tools.path() / "ssh", "trap 'echo TERM > \"" + t + "/signalled\"; exit 0' TERM\n"
                                                "echo $$ > '" + t + "/ssh.pid'\necho 'x " +
                                                    std::string(kTunnelAnnouncementMarker) + " https://abc.lhr.life'\n"
                                                    "while :; do sleep 0.1; done\n");
    testing::Launched daemon(testing::testing_program_path(), {"--daemon"},
                             {"XDG_CONFIG_HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                              "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                              "KORVEX_TEST_WEB_PORT=" + std::to_string(free_port()), "KORVEX_TEST_TUNNEL_HOST=127.0.0.1",
                              "PATH=" + t + ":" + std::getenv("PATH")},
                             home.path());
    // The bot log reaches standard error once the tray takes its signals.
    ASSERT_TRUE(spin_until([&] {
      return daemon.standard_error().find("Secure external access at https://abc.lhr.life") != std::string::npos;
    })) << daemon.standard_error();
    // The script writes its pid before printing the announcement, so the file is complete once the
    // announcement is logged.
    const pid_t ssh = std::stoi(testing::read_file(tools.path() / "ssh.pid"));
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.standard_error();
    EXPECT_TRUE(spin_until([&] { return !testing::process_alive(ssh); }));
    // The file's text shows ssh ended on SIGTERM, not SIGKILL.
    EXPECT_EQ(testing::read_file(tools.path() / "signalled"), "TERM\n");
  }
}

// Some containers and sandboxes have no /proc; the program then finds its folder, and
// the tray's module in it, from the name it was started under, not in the working folder.
TEST(TrayIcon, TheModuleIsFoundBesideTheProgramWithoutProc) {
  ASSERT_TRUE(testing::DesktopSession::get().ready()) << "Xvfb or dbus-daemon could not be started";
  std::optional<std::filesystem::path> unshare = find_on_path("unshare");
  // Skips when unshare is missing or unprivileged user and mount namespaces are unavailable.
  if (!unshare || std::system("unshare --mount --map-root-user true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace to hide /proc in";
  }
  TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  // Inside a new mount namespace as a mapped root user, an empty tmpfs covers /proc, then the
  // shell execs the program (passed as "$0") with --daemon.
  testing::Launched daemon(*unshare,
                           {"--mount", "--map-root-user", "sh", "-c",
                            "mount -t tmpfs none /proc && exec \"$0\" --daemon", testing::testing_program_path().string()},
                           {"XDG_CONFIG_HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                            "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                            "KORVEX_TEST_WEB_PORT=" + std::to_string(free_port())},
                           home.path());
  // The bot log reaches standard error once the instance is up. The tray has written its
  // icon file by then, session bus or not.
  ASSERT_TRUE(testing::eventually([&] { return daemon.standard_error().find("[Web Server] Local access") != std::string::npos; }))
      << daemon.standard_error();
  // The icon file sits under the runtime folder's per-app icons folder.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "run" / kAppIdentifier / "icons" / "korvex-pro.png"));
  // The tray module was found beside the program even though /proc could not be read.
  EXPECT_EQ(daemon.standard_error().find("Could not load the desktop shell"), std::string::npos);
  // Its exit code is not looked at: a sanitizer build's leak check needs /proc.
}

}  // namespace
}  // namespace korvex
