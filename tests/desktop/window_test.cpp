#include "shell/desktop/dashboard_window.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>

#include "desktop/desktop_support.hpp"
#include "desktop/main_loop.hpp"
#include "desktop/update_fixture.hpp"
#include "shell/app_config.hpp"
#include "commands/command_table.hpp"
#include "shell/bridge_call.hpp"
#include "shell/desktop/leak_suppressions.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {
namespace {

using testing::spin_until;
using testing::TempDir;

/// A press and release of the left button at (x, y) of the widget, as the user makes them.
void click(GtkWidget* widget, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

class DashboardWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::DesktopSession::get().ready()) << "Xvfb or dbus-daemon could not be started";
    // Links to other origins go to this stand-in for the desktop's opener.
    static TempDir tools;
    opened_file() = tools.path() / "opened";
    testing::write_script(tools.path() / "xdg-open", "printf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    std::string path = tools.path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static std::filesystem::path& opened_file() {
    static std::filesystem::path file;
    return file;
  }

  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "config");
    testing::write_file(home_.path() / "config" / "credentials.json",
                        R"({"restricted_coins":"[\"eth-usdt\",\"BTC\"]"})");
    ctx_ = std::make_unique<AppContext>(home_.path() / "config");
    load_do_not_trade(*ctx_);
    Outcome<AppConfig> config = create_app_config();
    ASSERT_TRUE(config.ok());
    config_ = config.value();
  }

  void open_window() {
    window_ = std::make_unique<DashboardWindow>(*ctx_, config_, home_.path() / "data");
    g_signal_connect(window_->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded_);
    window_->show();
    ASSERT_TRUE(spin_until([&] { return loaded_; }));
  }

  /// Runs `body` as an async function in the page with `input` (a JSON text) as its
  /// argument `input`; answers the text it returns.
  std::string run_in_page(const std::string& body, const std::string& input = "null") {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "input", "s", input.c_str());
    webkit_web_view_call_async_javascript_function(
        window_->view(), body.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            out->text = std::string("script error: ") + error->message;
            g_error_free(error);
          }
          out->done = true;
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result.done; }));
    return result.text;
  }

  /// One call through `window.korvexBridge`: {"ok":true,"value":...} or {"ok":false,"error":...}.
  Json invoke(const std::string& name, const Json& args) {
    std::string text = run_in_page(
        "const call = JSON.parse(input);"
        "try { return JSON.stringify({ ok: true, value: await window.korvexBridge.invoke(call.name, call.args) }); }"
        "catch (e) { return JSON.stringify({ ok: false, error: e }); }",
        Json{{"name", name}, {"args", args}}.dump());
    Json answer = Json::parse(text, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << text;
    return answer;
  }

  TempDir home_;
  std::unique_ptr<AppContext> ctx_;
  AppConfig config_;
  std::unique_ptr<DashboardWindow> window_;
  bool loaded_ = false;
};

TEST_F(DashboardWindowTest, CommandsReachThePageAsTheirKindsGive) {
  open_window();
  struct Case {
    const char* name;
    Json args;
    Json answer;
  };
  const Case cases[] = {
      {"get_current_mode", Json::object(), {{"ok", true}, {"value", "live"}}},
      {"refresh_universe", {{"instId", "BTC-USDT"}}, {{"ok", true}, {"value", "Universe refresh triggered"}}},
      {"check_api_keys", Json::object(), {{"ok", true}, {"value", false}}},
      {"get_restricted_coins", Json::object(), {{"ok", true}, {"value", {"BTC", "eth-usdt"}}}},
      {"get_asset_locks", Json::object(), {{"ok", true}, {"value", {{"full", Json::array()}, {"trail", Json::array()}}}}},
      {"get_api_keys", Json::object(), {{"ok", true}, {"value", nullptr}}},
      {"switch_mode", {{"mode", "turbo"}}, {{"ok", false}, {"error", "Mode must be live|paper|disabled"}}},
      {"Get_current_mode", Json::object(), {{"ok", false}, {"error", "Command Get_current_mode not found"}}},
      {"toggle_full_lock", Json::object(),
       {{"ok", false},
        {"error", "invalid args `ccy` for command `toggle_full_lock`: command toggle_full_lock missing required key ccy"}}},
      {"place_order", {{"side", "buy"}, {"instId", "BTC-USDT"}, {"sz", 5}},
       {{"ok", false}, {"error", "invalid args `sz` for command `place_order`: invalid type: integer `5`, expected a string"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.name, c.args), c.answer) << c.name;
  }
}

TEST_F(DashboardWindowTest, CommandsRunOneAtATimeInArrivalOrder) {
  open_window();
  std::string text = run_in_page(
      "const b = window.korvexBridge;"
      "const all = await Promise.all([b.invoke('switch_mode', { mode: 'paper' }), b.invoke('get_current_mode', {}),"
      "  b.invoke('switch_mode', { mode: 'disabled' }), b.invoke('get_current_mode', {}), b.invoke('get_current_mode')]);"
      "return JSON.stringify(all);");
  EXPECT_EQ(Json::parse(text, nullptr, false),
            Json::parse(R"(["Mode switched to paper","paper","Mode switched to disabled","disabled","disabled"])"));
}

TEST_F(DashboardWindowTest, ASlowCommandLeavesTheWindowResponsive) {
  // The exchange stand-in holds its reply until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  httplib::Server exchange;
  exchange.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    asked = true;
    released.wait();
    response.set_content("{}", "application/json");
  });
  int port = exchange.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { exchange.listen_after_bind(); });
  ctx_->endpoints.global = "http://127.0.0.1:" + std::to_string(port);
  ctx_->endpoints.us = ctx_->endpoints.global;
  ctx_->endpoints.probe = ctx_->endpoints.global + "/";
  open_window();

  run_in_page("window.slow = window.korvexBridge.invoke('diagnose_network', {}); return 'started';");
  ASSERT_TRUE(spin_until([&] { return asked.load(); }));
  // While the command waits on the exchange, the page and the main loop still answer.
  EXPECT_EQ(run_in_page("return String(6 * 7);"), "42");
  release.set_value();
  std::string diagnosis = run_in_page("return await window.slow;");
  EXPECT_EQ(diagnosis.rfind("OK OKX Public: 200", 0), 0u) << diagnosis;
  exchange.stop();
  serving.join();
}

TEST_F(DashboardWindowTest, PageFilesCarryTheContentSecurityPolicy) {
  open_window();
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"index.html", "text/html"}, Case{"assets/index-BcTaItXg.js", "application/javascript"},
                        Case{"assets/index-xk7bNPxE.css", "text/css"}, Case{"no/such/file", "text/html"}}) {
    // The headers as the page itself receives them.
    std::string seen = run_in_page(
        "const r = await fetch('/' + input); return r.status + ' ' + r.headers.get('content-type') + ' | ' +"
        " r.headers.get('content-security-policy');",
        c.path);
    EXPECT_EQ(seen, std::string("200 ") + c.type + " | " + config_.content_security_policy) << c.path;
  }
  EXPECT_EQ(run_in_page("return document.title;"), "Korvex Pro");

  // The window as the user sees it, kept beside the build for a look.
  struct Shot {
    bool done = false;
    bool written = false;
  } shot;
  webkit_web_view_get_snapshot(
      window_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
        if (surface != nullptr) {
          std::string file = std::string(KORVEX_BINARY_DIR) + "/desktop-window.png";
          out->written = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        out->done = true;
      },
      &shot);
  ASSERT_TRUE(spin_until([&] { return shot.done; }));
  EXPECT_TRUE(shot.written);
}

TEST_F(DashboardWindowTest, OtherOriginsOpenInTheBrowserNeverInTheWindow) {
  std::filesystem::remove(opened_file());
  open_window();
  // A link over the whole page, followed by a click of the user's.
  for (const char* target : {"_self", "_blank"}) {
    SCOPED_TRACE(target);
    run_in_page(
        "document.querySelectorAll('a').forEach(e => e.remove());"
        "const a = document.createElement('a'); a.href = 'https://example.org/help?to=' + input; a.target = input;"
        "a.style = 'position:fixed;left:0;top:0;width:100%;height:100%;display:block;z-index:2147483647';"
        "document.body.appendChild(a); return 'ok';",
        target);
    const std::string wanted = std::string("https://example.org/help?to=") + target + "\n";
    ASSERT_TRUE(spin_until([&] {
      click(GTK_WIDGET(window_->view()), 200, 200);
      return testing::read_file(opened_file()).find(wanted) != std::string::npos;
    }));
  }
  EXPECT_EQ(std::string(webkit_web_view_get_uri(window_->view())), "korvex://app/index.html");
  EXPECT_EQ(invoke("get_current_mode", Json::object())["value"], "live");
}

TEST_F(DashboardWindowTest, MessagesWithoutThePagesTokenAreRefused) {
  open_window();
  std::string text = run_in_page(
      "try { await window.webkit.messageHandlers.korvexBridge.postMessage("
      "  JSON.stringify({ token: 'guess', name: 'get_api_keys', args: {} })); return 'answered'; }"
      "catch (e) { return 'refused: ' + (e && e.message ? e.message : e); }");
  EXPECT_EQ(text, "refused: The bridge message does not come from the dashboard page");
}

TEST_F(DashboardWindowTest, TheUpdateCheckIsABridgeCallOutsideTheCommandTable) {
  testing::SigningKey signer;
  ASSERT_TRUE(signer.ok());
  testing::FileServer server;
  const std::string manifest = R"({"version":"2.3.1","notes":"","pub_date":"2026-11-01T00:00:00Z"})";
  server.put("/latest.json", manifest);
  server.put("/latest.json.minisig", signer.sign(manifest));
  config_.update = {server.url("/latest.json"), testing::base64_of(signer.public_key_file())};
  open_window();
  Json answer = invoke(kUpdateCheckCall, Json::object());
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["available"], false);
  EXPECT_EQ(answer["value"]["version"], "2.3.1");
  EXPECT_EQ(find_command(kUpdateCheckCall), nullptr);
}

TEST_F(DashboardWindowTest, LocalStorageLivesInTheDataFolder) {
  open_window();
  EXPECT_EQ(run_in_page("localStorage.setItem('profile', 'kept'); return localStorage.getItem('profile');"), "kept");
  window_.reset();
  loaded_ = false;
  open_window();
  EXPECT_EQ(run_in_page("return String(localStorage.getItem('profile'));"), "kept");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "data" / "webview"));
}

}  // namespace
}  // namespace korvex

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return korvex::kToolkitLeakSuppressions; }
#endif
