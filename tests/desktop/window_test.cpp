/*
 * Tests DashboardWindow in a real GTK and WebKit session. The suite set-up needs the desktop
 * session, puts a scripted opener first on PATH and initializes GTK. Each test builds an
 * AppContext whose endpoints reach only fakes, opens the window, and waits for the load to finish.
 * run_in_page calls an async JavaScript function in the page and spins the main loop until its
 * callback fires. invoke wraps window.korvexBridge.invoke so that each command's value or
 * rejection comes back as Json. HeldOrderBooks stands in for the exchange wherever a test must
 * decide when an order-book reply leaves. This lets the tests check concurrent calls, reloads, a
 * closed window and late replies, as well as page headers, links, the bridge token, the update
 * call and local storage.
 */
#include "shell/desktop/dashboard_window.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/desktop_support.hpp"
#include "desktop/main_loop.hpp"
#include "desktop/update_fixture.hpp"
#include "fakes/fake_ai.hpp"
#include "fakes/fake_exchange.hpp"
#include "shell/app_config.hpp"
#include "commands/command_table.hpp"
#include "shell/bridge_call.hpp"
#include "shell/desktop/leak_suppressions.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {
namespace {

using testing::FakeAi;
using testing::FakeReply;
using testing::spin_until;
using testing::TempDir;
using testing::Venue;

/// A press and release of the left button at (x, y) of the widget, as the user makes them.
void click(GtkWidget* widget, double x, double y) {
  // The widget must already be realized and shown, since the event is aimed at its GdkWindow.
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  // A press followed by a release, which is the pair a click handler in the page sees as one
  // click.
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops one reference to the event's window, so a reference is taken here to
    // keep the widget's window alive.
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    // GTK routes pointer events by device, so the event is given the seat's pointer.
    gdk_event_set_device(event, pointer);
    // Dispatches the event at once, on this thread, without going through the window system's
    // queue.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

/// An exchange stand-in that holds each order-book request until the test lets it go,
/// then answers the n-th of them with {"data":[{"answer":n}]}. The page's own calls to
/// other paths get a 404 at once, so they hold up nothing.
class HeldOrderBooks {
 public:
  explicit HeldOrderBooks(AppContext& ctx) {
    // The handler runs on the server's worker threads, so every shared field is touched only under
    // mutex_.
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      if (request.path != "/api/v5/market/books") {
        response.status = 404;
        return;
      }
      std::unique_lock lock(mutex_);
      // The number is taken under the lock, so n is this request's place in the order of arrival,
      // starting from 1.
      const int n = ++asked_;
      // Wakes any test thread waiting for asked() to change. The other held handlers also wake,
      // recheck their own n, and go back to waiting.
      changed_.notify_all();
      // Holds this reply until the test calls release(n), or until the destructor sets stopping_,
      // in which case the answer is sent anyway so the worker can finish.
      changed_.wait(lock, [&] { return stopping_ || released_.count(n) != 0; });
      response.set_content(answer(n), "application/json");
      answered_.insert(n);
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // Points the exchange endpoint used for order books at this server. Other paths get the 404
    // above.
    ctx.endpoints.global = "http://127.0.0.1:" + std::to_string(port);
    // The request waits on the test, not on the clock.
    ctx.time_limit_scale = 100;
  }
  // stopping_ is set and the waiters are woken before stop(), because stop() waits for the workers
  // and a held handler would otherwise never return.
  ~HeldOrderBooks() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    serving_.join();
  }

  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void release(int n) {
    {
      std::lock_guard lock(mutex_);
      released_.insert(n);
    }
    changed_.notify_all();
  }
  /// The n-th answer has left the stand-in.
  bool answered(int n) {
    std::lock_guard lock(mutex_);
    return answered_.count(n) != 0;
  }
  /// The n-th answer as the command passes it on.
  static std::string answer(int n) { return R"({"code":"0","data":[{"answer":)" + std::to_string(n) + R"(}],"msg":""})"; }

 private:
  httplib::Server server_;
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  // Numbers the test has let go. release can come before or after the request with that number
  // arrives.
  std::set<int> released_;
  // Filled from the handler once an answer is set, so a test can wait for a reply owed to a page
  // that is gone.
  std::set<int> answered_;
  bool stopping_ = false;
};

class DashboardWindowTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any window exists, because PATH and GTK are process-wide.
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::DesktopSession::get().ready()) << "Xvfb or dbus-daemon could not be started";
    // Links to other origins go to this stand-in for the desktop's opener.
    static TempDir tools;
    opened_file() = tools.path() / "opened";
    // The script appends its first argument as a line to the opened file, so tests can read which
    // addresses were handed to the opener.
    testing::write_script(tools.path() / "xdg-open", "printf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    // The script's directory goes before the inherited PATH, so it is found ahead of any system
    // opener.
    std::string path = tools.path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // A function-local static, so the suite can hold the path without an out-of-class definition.
  static std::filesystem::path& opened_file() {
    static std::filesystem::path file;
    return file;
  }

  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "config");
    // restricted_coins holds JSON text inside the JSON file. The first test expects
    // get_restricted_coins to answer with BTC before eth-usdt, keeping each entry's case.
    testing::write_file(home_.path() / "config" / "credentials.json",
                        R"({"restricted_coins":"[\"eth-usdt\",\"BTC\"]"})");
    // The context reads its settings from the config folder, which must already hold
    // credentials.json.
    ctx_ = std::make_unique<AppContext>(home_.path() / "config");
    // The page's own start-up calls and polls reach these, never the outside services.
    exchange_.point(*ctx_);
    // The probe address also goes to the fake exchange, so no start-up step reaches a real host.
    ctx_->endpoints.probe = exchange_.url(Venue::global) + "/";
    ai_.point(*ctx_);
    // Runs after the credentials file is written and after the endpoints are pointed.
    load_do_not_trade(*ctx_);
    // Each test starts from the build's own settings, which a test may change (as the update test
    // does) before open_window.
    Outcome<AppConfig> config = create_app_config();
    ASSERT_TRUE(config.ok());
    config_ = config.value();
  }

  void open_window() {
    // Builds the window from config_ as it stands now, so any changes to config_ must come before
    // this call.
    window_ = std::make_unique<DashboardWindow>(*ctx_, config_, home_.path() / "data");
    // Connected before show so the finish of the first load cannot be missed. The leading + turns
    // the capture-free lambda into the function pointer that G_CALLBACK takes.
    g_signal_connect(window_->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded_);
    window_->show();
    // loaded_ is only ever set to true here, so a test that reloads or reopens clears it first.
    ASSERT_TRUE(spin_until([&] { return loaded_; }));
  }

  /// Runs `body` as an async function in the page with `input` (a JSON text) as its
  /// argument `input`; answers the text it returns.
  std::string run_in_page(const std::string& body, const std::string& input = "null") {
    struct Result {
      bool done = false;
      std::string text;
    } result;
    // The dictionary lives on the stack. g_variant_dict_end makes the argument variant that the
    // call consumes.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "input", "s", input.c_str());
    // The -1 length means the body is NUL-terminated text. The callback writes into result, which
    // lives on this frame, and spin_until keeps the frame alive until the callback sets done.
    webkit_web_view_call_async_javascript_function(
        window_->view(), body.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
          if (value != nullptr) {
            // The bodies return strings, so the text is the returned string itself, not a JSON
            // encoding of it.
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            // A failed script comes back as text rather than a test failure, so callers see the
            // message where they compare the result.
            out->text = std::string("script error: ") + error->message;
            g_error_free(error);
          }
          out->done = true;
        },
        &result);
    EXPECT_TRUE(spin_until([&] { return result.done; }));
    return result.text;
  }

  /// Runs `body` in the page every 200 ms until it returns "yes"; false when `limit` passes first.
  bool page_eventually(const std::string& body, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (run_in_page(body) != "yes") {
      // The deadline is checked only after a failed try, so the body always runs at least once,
      // even with a limit of zero.
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Runs the main loop between tries so that page timers and bridge replies can be delivered.
      let_main_loop_run(std::chrono::milliseconds(200));
    }
    return true;
  }

  /// Runs the main loop as the window's own program does, owning it throughout.
  static void let_main_loop_run(std::chrono::milliseconds span) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // A negative span is clamped to zero, which happens when the deadline computed in the
    // late-reply test has already passed. The timeout quits the loop and removes itself, so it
    // fires once.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(span.count(), 0)),
                       +[](gpointer data) -> gboolean {
                         g_main_loop_quit(static_cast<GMainLoop*>(data));
                         return G_SOURCE_REMOVE;
                       },
                       loop, nullptr);
    // Runs on the default context, so every source the window has added is dispatched as in the
    // program's own loop.
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }

  /// One call through `window.korvexBridge`: {"ok":true,"value":...} or {"ok":false,"error":...}.
  Json invoke(const std::string& name, const Json& args) {
    // Name and args travel as one JSON text in input, so no quoting is needed inside the script. A
    // rejection reason goes into the error field as it is, which is how the command error strings
    // reach the cases below.
    std::string text = run_in_page(
        "const call = JSON.parse(input);"
        "try { return JSON.stringify({ ok: true, value: await window.korvexBridge.invoke(call.name, call.args) }); }"
        "catch (e) { return JSON.stringify({ ok: false, error: e }); }",
        Json{{"name", name}, {"args", args}}.dump());
    // Parses without throwing. is_discarded flags any text that is not JSON, such as a "script
    // error:" result.
    Json answer = Json::parse(text, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << text;
    return answer;
  }

  // Members are destroyed in reverse order, so window_ goes first, before the context, the fakes
  // and the folder it uses.
  TempDir home_;
  testing::FakeExchange exchange_;
  FakeAi ai_;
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
  // Command names are matched exactly, so a change of case is not found. Arguments are checked by
  // key and by type, as the last two errors show.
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

TEST_F(DashboardWindowTest, CallsMadeAtOnceEachGetTheirOwnAnswer) {
  open_window();
  // Twenty calls start before any is awaited. refresh_universe is passed no args at all and still
  // gets its answer.
  std::string text = run_in_page(
      "const b = window.korvexBridge;"
      "const calls = [];"
      "for (let i = 0; i < 4; ++i) calls.push(b.invoke('get_current_mode', {}), b.invoke('refresh_universe'),"
      "  b.invoke('Get_current_mode', {}), b.invoke('check_api_keys', {}), b.invoke('get_restricted_coins', {}));"
      "const all = await Promise.allSettled(calls);"
      "return JSON.stringify(all.map(r => r.status === 'fulfilled' ? r.value : 'rejected: ' + r.reason));");
  // allSettled keeps the order the calls were made in, so any answer delivered to the wrong call
  // shows up as a mismatch in the expected array.
  Json expected = Json::array();
  for (int i = 0; i < 4; ++i) {
    for (const Json& answer : {Json("live"), Json("Universe refresh triggered"),
                               Json("rejected: Command Get_current_mode not found"), Json(false),
                               Json::parse(R"(["BTC","eth-usdt"])")}) {
      expected.push_back(answer);
    }
  }
  EXPECT_EQ(Json::parse(text, nullptr, false), expected);
}

TEST_F(DashboardWindowTest, ASlowCommandHoldsUpNeitherTheWindowNorOtherCommands) {
  HeldOrderBooks exchange(*ctx_);
  open_window();
  // The promise is kept on window so that a later run_in_page can await it once the reply is
  // released.
  run_in_page("window.slow = window.korvexBridge.invoke('get_order_book', { symbol: 'BTC-USDT' }); return 'started';");
  ASSERT_TRUE(spin_until([&] { return exchange.asked() == 1; }));
  // While the command waits on the exchange, the page, the main loop and other commands still answer.
  EXPECT_EQ(run_in_page("return String(6 * 7);"), "42");
  EXPECT_EQ(invoke("get_current_mode", Json::object()), Json({{"ok", true}, {"value", "live"}}));
  exchange.release(1);
  EXPECT_EQ(run_in_page("return await window.slow;"), HeldOrderBooks::answer(1));
}

TEST_F(DashboardWindowTest, AReplyOwedToAReloadedOrClosedPageGoesNowhere) {
  HeldOrderBooks exchange(*ctx_);
  open_window();
  const std::string ask =
      "window.book = 'waiting'; window.korvexBridge.invoke('get_order_book', { symbol: 'BTC-USDT' })"
      "  .then(v => { window.book = v; }, e => { window.book = 'failed: ' + e; }); return 'asked';";
  run_in_page(ask);
  ASSERT_TRUE(spin_until([&] { return exchange.asked() == 1; }));
  // Cleared before the reload, since the handler from open_window sets it again when the new page
  // finishes.
  loaded_ = false;
  webkit_web_view_reload(window_->view());
  ASSERT_TRUE(spin_until([&] { return loaded_; }));

  // The new page's first call waits while the old page's reply comes back.
  run_in_page(ask);
  ASSERT_TRUE(spin_until([&] { return exchange.asked() == 2; }));
  exchange.release(1);
  ASSERT_TRUE(spin_until([&] { return exchange.answered(1); }));
  // Gives the main loop time to deliver the stale reply, so that a wrong delivery into the new
  // page would show up in the next check.
  let_main_loop_run(std::chrono::seconds(1));
  // The new page's book is still waiting, so reply 1 was not delivered to the new page's call.
  EXPECT_EQ(run_in_page("return String(window.book);"), "waiting");
  exchange.release(2);
  // The reply reaches the page through the main loop, so this polls instead of checking once.
  ASSERT_TRUE(page_eventually("return window.book === 'waiting' ? 'no' : 'yes';", std::chrono::seconds(15)));
  EXPECT_EQ(run_in_page("return String(window.book);"), HeldOrderBooks::answer(2));

  // The user closes the window while a call runs; its reply comes when the view is gone.
  run_in_page(ask);
  ASSERT_TRUE(spin_until([&] { return exchange.asked() == 3; }));
  // The reply is released at the moment the window is destroyed, so it comes back while the view
  // is being torn down.
  g_signal_connect(window_->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer held) {
                     static_cast<HeldOrderBooks*>(held)->release(3);
                   }),
                   &exchange);
  gtk_window_close(window_->window());
  ASSERT_TRUE(spin_until([&] { return exchange.answered(3); }));
  let_main_loop_run(std::chrono::seconds(1));
  // The window object is released only after the late reply had a second of main loop in which to
  // arrive.
  window_.reset();
  // More main-loop time after the window is gone, so that any callback still queued for it runs
  // now; the test passes if none of them fails.
  let_main_loop_run(std::chrono::milliseconds(500));
}

TEST_F(DashboardWindowTest, LateRepliesReachThePageWhileOtherCommandsGoOn) {
  // Both answers come well after WebKit has let go of the script context in which their
  // messages arrived; the time limits are stretched so that neither request gives up first.
  ctx_->time_limit_scale = 10;
  ai_.enqueue(FakeReply::delayed(std::chrono::seconds(35), FakeAi::completion("A late answer.")));
  exchange_.set_default(Venue::global, "/api/v5/market/books",
                        FakeReply::delayed(std::chrono::seconds(40), FakeReply::okx(Json::array({{{"late", true}}}))));
  // The fakes are loaded before the window opens, so the page's first calls meet the delays.
  open_window();
  // The question as the user asks it: the chat panel, a question typed, Enter.
  EXPECT_EQ(run_in_page("const until = async (found) => {"
                        "  for (let i = 0; i < 500 && !found(); ++i) await new Promise(r => setTimeout(r, 10));"
                        "  return found(); };"
                        "document.querySelector('button[title=\"AI Trader Chat\"]').click();"
                        "if (!await until(() => document.querySelector('[data-testid=chat-panel] textarea'))) return 'no chat';"
                        "const box = document.querySelector('[data-testid=chat-panel] textarea');"
                        "box.value = 'How is the market today?';"
                        "box.dispatchEvent(new Event('input', { bubbles: true }));"
                        "await new Promise(r => setTimeout(r, 50));"
                        "box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));"
                        "if (!await until(() => document.querySelector('[data-testid=msg-user]'))) return 'not sent';"
                        "window.book = 'waiting'; window.korvexBridge.invoke('get_order_book', { symbol: 'BTC-USDT' })"
                        "  .then(v => { window.book = v; }, e => { window.book = 'failed: ' + e; });"
                        "return 'asked';"),
            "asked");
  // Both slow requests have reached the fakes before the time they are measured from is taken.
  ASSERT_TRUE(spin_until([&] {
    return ai_.requests().size() == 1 && exchange_.requests_to("/api/v5/market/books").size() == 1;
  }));
  const auto asked = std::chrono::steady_clock::now();
  // The chat's newest bubble and the order book's answer.
  const std::string shown =
      "const bubbles = document.querySelectorAll('[data-testid^=msg-]'); const last = bubbles[bubbles.length - 1];"
      "return JSON.stringify({ chat: last.dataset.testid + ': ' + last.querySelector('.pre').textContent,"
      "  book: window.book });";
  // Answered while both slow requests are still pending.
  EXPECT_EQ(invoke("get_current_mode", Json::object()), Json({{"ok", true}, {"value", "live"}}));
  // The quick command was answered before either slow one.
  EXPECT_EQ(Json::parse(run_in_page(shown), nullptr, false),
            Json({{"chat", "msg-user: How is the market today?"}, {"book", "waiting"}}));

  // The window is left alone, as the user would leave it, until both answers are due:
  // only the page's own polls speak to WebKit meanwhile.
  let_main_loop_run(std::chrono::duration_cast<std::chrono::milliseconds>(
      asked + std::chrono::seconds(42) - std::chrono::steady_clock::now()));
  // After the wait, allows up to 30 s more for both replies to show in the page.
  ASSERT_TRUE(page_eventually("const bubbles = document.querySelectorAll('[data-testid^=msg-]');"
                              "return window.book !== 'waiting' && bubbles[bubbles.length - 1].dataset.testid === 'msg-ai'"
                              "  ? 'yes' : 'no';",
                              std::chrono::seconds(30)));
  // The order-book answer reaches the page as the fake's text, wrapped in the code, data and msg
  // fields, while the chat shows the model's answer as the newest bubble.
  EXPECT_EQ(Json::parse(run_in_page(shown), nullptr, false),
            Json({{"chat", "msg-ai: A late answer."}, {"book", R"({"code":"0","data":[{"late":true}],"msg":""})"}}));
}

TEST_F(DashboardWindowTest, PageFilesCarryTheContentSecurityPolicy) {
  open_window();
  struct Case {
    const char* path;
    const char* type;
  };
  // The unknown path is expected to come back as 200 with an html type and the same policy, like
  // index.html.
  for (const Case& c : {Case{"index.html", "text/html"}, Case{"assets/index-BcTaItXg.js", "application/javascript"},
                        Case{"assets/index-xk7bNPxE.css", "text/css"}, Case{"no/such/file", "text/html"}}) {
    // The headers as the page itself receives them.
    std::string seen = run_in_page(
        "const r = await fetch('/' + input); return r.status + ' ' + r.headers.get('content-type') + ' | ' +"
        " r.headers.get('content-security-policy');",
        c.path);
    // The page must see the exact policy text from the window's settings on each file.
    EXPECT_EQ(seen, std::string("200 ") + c.type + " | " + config_.content_security_policy) << c.path;
  }
  EXPECT_EQ(run_in_page("return document.title;"), "Korvex Pro");

  // The window as the user sees it, kept beside the build for a look.
  struct Shot {
    bool done = false;
    bool written = false;
  } shot;
  // The snapshot's error is ignored. If no surface comes back, written stays false and the final
  // check fails.
  webkit_web_view_get_snapshot(
      window_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
        if (surface != nullptr) {
          // Written to the build directory named by a build macro, where it stays after the test.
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
  // Removed so that addresses logged by an earlier run cannot satisfy this test.
  std::filesystem::remove(opened_file());
  open_window();
  // A link over the whole page, followed by a click of the user's.
  for (const char* target : {"_self", "_blank"}) {
    SCOPED_TRACE(target);
    // Earlier links are removed first, so the second round cannot hit the first round's link. The
    // fixed, full-size link on the highest layer makes a click at any point of the view land on
    // it.
    run_in_page(
        "document.querySelectorAll('a').forEach(e => e.remove());"
        "const a = document.createElement('a'); a.href = 'https://example.org/help?to=' + input; a.target = input;"
        "a.style = 'position:fixed;left:0;top:0;width:100%;height:100%;display:block;z-index:2147483647';"
        "document.body.appendChild(a); return 'ok';",
        target);
    const std::string wanted = std::string("https://example.org/help?to=") + target + "\n";
    // Clicks again on each poll until the opener script has logged the address.
    ASSERT_TRUE(spin_until([&] {
      click(GTK_WIDGET(window_->view()), 200, 200);
      return testing::read_file(opened_file()).find(wanted) != std::string::npos;
    }));
  }
  // The view is still on the app's own page after both clicks, so neither target navigated the
  // window.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(window_->view())), "korvex://app/index.html");
  // The bridge still answers after both links were followed.
  EXPECT_EQ(invoke("get_current_mode", Json::object())["value"], "live");
}

TEST_F(DashboardWindowTest, MessagesWithoutThePagesTokenAreRefused) {
  open_window();
  // Posts straight to the message handler with a made-up token, bypassing window.korvexBridge.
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
  // This manifest's version is the same 2.3.1 that the update test treats as current, and the call
  // reports no update available.
  const std::string manifest = R"({"version":"2.3.1","notes":"","pub_date":"2026-11-01T00:00:00Z"})";
  server.put("/latest.json", manifest);
  server.put("/latest.json.minisig", signer.sign(manifest));
  // Set before open_window, since the window takes its settings when it is built.
  config_.update = {server.url("/latest.json"), testing::base64_of(signer.public_key_file())};
  open_window();
  Json answer = invoke(kUpdateCheckCall, Json::object());
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["available"], false);
  EXPECT_EQ(answer["value"]["version"], "2.3.1");
  // The call is answered through the bridge although find_command does not find it in the command
  // table.
  EXPECT_EQ(find_command(kUpdateCheckCall), nullptr);
}

TEST_F(DashboardWindowTest, LocalStorageLivesInTheDataFolder) {
  open_window();
  EXPECT_EQ(run_in_page("localStorage.setItem('profile', 'kept'); return localStorage.getItem('profile');"), "kept");
  // The window is destroyed and built again over the same data folder, with loaded_ cleared so the
  // new load can be seen.
  window_.reset();
  loaded_ = false;
  open_window();
  EXPECT_EQ(run_in_page("return String(localStorage.getItem('profile'));"), "kept");
  // The folder the stored data was kept in is under the window's data path.
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "data" / "webview"));
}

}  // namespace
}  // namespace korvex

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer calls this when it starts and reads the toolkit suppressions it returns.
extern "C" const char* __lsan_default_suppressions() { return korvex::kToolkitLeakSuppressions; }
// UndefinedBehaviorSanitizer reads its default options from this function. The suppressions path
// is fixed at build time from the source directory.
extern "C" const char* __ubsan_default_options() { return "suppressions=" KORVEX_SOURCE_DIR "/tests/ubsan.supp"; }
#endif
