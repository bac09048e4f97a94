#include "shell/roles.hpp"

#include <httplib.h>

#include <algorithm>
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
  httplib::Client client("127.0.0.1", ctx.endpoints.web_port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(1, 0);
  client.set_write_timeout(1, 0);
  // A status line and headers are the answer; the body is not waited for, so a reply
  // whose body is slow or never ends still counts.
  bool answered = false;
  httplib::Result result = client.Get(
      "/",
      [&](const httplib::Response&) {
        answered = true;
        return false;
      },
      [](const char*, std::size_t) { return false; });
  return answered || static_cast<bool>(result);
}

void ensure_background_instance(const AppContext& ctx) {
  if (background_instance_answers(ctx)) return;
  std::optional<std::filesystem::path> self = current_executable_path();
  if (!self) return;
  (void)spawn_detached(*self, {"--daemon"});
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
