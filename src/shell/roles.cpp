#include "shell/roles.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "shell/bot_log_echo.hpp"
#include "shell/tunnel.hpp"
#include "shell/web_password.hpp"
#include "shell/web_server.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

void echo_bot_log(AppContext& ctx, BotLogEcho& echo) {
  Outcome<std::vector<std::string>> log = get_bot_log(ctx);
  if (!log.ok()) return;
  for (const std::string& line : echo.new_lines(log.value())) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

bool is_background_role(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--daemon") != args.end();
}

bool wants_set_web_password(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--set-web-password") != args.end();
}

int run_set_web_password(const std::filesystem::path& config_dir) {
  std::optional<std::string> password;
  if (stdin_is_terminal()) {
    password = read_hidden_line("New web password (at least 12 characters): ");
    if (password) {
      Status acceptable = check_new_web_password(*password);
      if (!acceptable.ok()) {
        std::fprintf(stderr, "%s\n", acceptable.error().c_str());
        return 1;
      }
      std::optional<std::string> again = read_hidden_line("Repeat the web password: ");
      if (!again || *again != *password) {
        std::fprintf(stderr, "The two entries differ; nothing was changed.\n");
        return 1;
      }
    }
  } else {
    password = read_stdin_line();
  }
  if (!password) {
    std::fprintf(stderr, "No password was given; nothing was changed.\n");
    return 1;
  }
  Status stored = store_web_password(config_dir, *password);
  if (!stored.ok()) {
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "Web password saved in %s. A running background instance uses it from its next request.\n",
               web_password_file(config_dir).string().c_str());
  return 0;
}

bool background_instance_answers(const AppContext& ctx) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One limit for connecting, sending and the reply's header; a status line and header
  // are the answer, so a reply whose body is slow or never ends still counts.
  stream.expires_after(std::chrono::seconds(1));
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(ctx.endpoints.web_port));
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> reply;
  reply.skip(true);
  bool answered = false;
  asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(ctx.endpoints.web_port));
  stream.async_connect(target, [&](const beast::error_code& connected) {
    if (connected) return;
    http::async_write(stream, request, [&](const beast::error_code& sent, std::size_t) {
      if (sent) return;
      http::async_read_header(stream, buffer, reply, [&](const beast::error_code& read, std::size_t) {
        answered = !read && reply.is_header_done();
      });
    });
  });
  io.run();
  return answered;
}

bool start_background_instance(const std::filesystem::path& program) {
  return spawn_detached(program, {"--daemon"}, ChildStreams::null);
}

void ensure_background_instance(const AppContext& ctx) {
  if (background_instance_answers(ctx)) return;
  std::optional<std::filesystem::path> self = current_executable_path();
  if (!self) return;
  (void)start_background_instance(*self);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

int report_dashboard_address(const AppContext& ctx) {
  std::printf("Korvex Pro: no display to show the window on. The background instance serves the dashboard at "
              "http://127.0.0.1:%d/\n",
              ctx.endpoints.web_port);
  return 0;
}

void save_settings_at_exit(AppContext& ctx) {
  if (Outcome<SettingsStore*> store = ctx.open_settings(); store.ok()) {
    Status saved = store.value()->save();
    if (!saved.ok()) append_bot_log(ctx, saved.error());
  }
}

bool display_may_be_reachable(const std::function<const char*(const char*)>& env,
                              const std::function<bool(const std::filesystem::path&)>& exists) {
  auto set = [&](const char* name) {
    const char* value = env(name);
    return value != nullptr && *value != '\0';
  };
  if (set("GDK_BACKEND") || set("DISPLAY") || set("WAYLAND_DISPLAY") || set("WAYLAND_SOCKET")) return true;
  // Without WAYLAND_DISPLAY the Wayland client library still tries "wayland-0".
  const char* runtime = env("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime == '/' && exists(std::filesystem::path(runtime) / "wayland-0");
}

int run_without_display(AppContext& ctx, bool background) {
  if (background) {
    return run_background_role(ctx, "No display: running without a tray icon; the web server and the tunnel run as usual");
  }
  return report_dashboard_address(ctx);
}

int run_background_role(AppContext& ctx, const std::string& startup_note) {
  // Before any thread starts, so that every thread inherits the mask and the signals
  // reach only the wait below.
  block_termination_signals();

  WebServerOptions options;
  options.port = ctx.endpoints.web_port;
  WebServer server(ctx, options);
  std::thread web([&] { run_web_server(ctx, server); });

  load_do_not_trade(ctx);

  BotLogEcho echo;
  bool noted = startup_note.empty();
  while (!wait_for_termination_signal(std::chrono::milliseconds(200))) {
    if (!noted && !get_bot_log(ctx).value_or({}).empty()) {
      append_bot_log(ctx, startup_note);
      noted = true;
    }
    echo_bot_log(ctx, echo);
  }

  server.stop();
  web.join();
  end_external_access();
  save_settings_at_exit(ctx);
  echo_bot_log(ctx, echo);
  return 0;
}

}  // namespace korvex
