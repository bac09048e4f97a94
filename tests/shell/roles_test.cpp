#include "shell/roles.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/tcp_listener.hpp"
#include "shell/test_endpoints.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

TEST(Roles, DaemonAnywhereSelectsTheBackground) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{}, false},
      {{"--daemon"}, true},
      {{"extra", "--daemon"}, true},
      {{"a", "b", "--daemon", "c"}, true},
      {{"--Daemon"}, false},
      {{"--daemon=1"}, false},
      {{"--daemon "}, false},
      {{"-daemon"}, false},
  };
  for (const auto& [args, background] : cases) {
    EXPECT_EQ(is_background_role(args), background) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(wants_set_web_password({"--daemon", "--set-web-password"}));
  EXPECT_FALSE(wants_set_web_password({"--set-web-password=x"}));
}

TEST(Roles, NoDisplayOnlyWhenNothingCouldOpenOne) {
  struct Case {
    std::map<std::string, std::string> env;
    bool wayland_socket;
    bool reachable;
  };
  const Case cases[] = {
      {{}, false, false},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false, false},
      {{{"DISPLAY", ":99"}}, false, true},
      {{{"WAYLAND_DISPLAY", "wayland-1"}}, false, true},
      {{{"WAYLAND_SOCKET", "3"}}, false, true},
      {{{"GDK_BACKEND", "broadway"}}, false, true},
      // The Wayland library's default socket, found without any variable naming it.
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, true, true},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, false, false},
      {{}, true, false},
      {{{"XDG_RUNTIME_DIR", "relative"}}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::filesystem::path> asked;
    bool reachable = display_may_be_reachable(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&](const std::filesystem::path& path) {
          asked.push_back(path);
          return c.wayland_socket;
        });
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(reachable, c.reachable);
    for (const auto& path : asked) EXPECT_EQ(path, "/run/user/1000/wayland-0");
  }
}

TEST(Roles, TheBackgroundInstanceHoldsNoneOfItsStartersStreams) {
  // A stand-in for the program that reports where its standard streams lead (the
  // shell's own descriptors, read before the script redirects any) and what it was
  // given; the report appears whole, by a rename.
  testing::TempDir dir;
  const std::filesystem::path report = dir.path() / "report";
  const std::filesystem::path program = dir.path() / "instance";
  testing::write_file(program, "#!/bin/sh\nfds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                               "printf '%s\\n%s\\n' \"$fds\" \"$*\" > '" + report.string() + ".part'\n"
                               "mv '" + report.string() + ".part' '" + report.string() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_TRUE(start_background_instance(program));
  for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::read_file(report), "/dev/null\n/dev/null\n/dev/null\n--daemon\n");
}

/// Takes one connection on a loopback port, reads the request head, sends `reply` and
/// then closes, or, with `hold`, waits for the client to close first.
class OneShotServer {
 public:
  OneShotServer(std::string reply, bool hold) {
    Outcome<int> fd = open_tcp_listener("127.0.0.1", 0, 4);
    if (!fd.ok()) return;
    listener_ = fd.value();
    port_ = listener_port(listener_);
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (!reply.empty()) (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (hold) {
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
      }
      ::close(client);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close_tcp_listener(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = -1;
  std::thread thread_;
};

TEST(ProbeConcurrency, AnyHttpAnswerMeansABackgroundInstanceRuns) {
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    bool answers;
  };
  const Case cases[] = {
      {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false, true},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found", false, true},
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, true},
      // The body is never read: a reply whose body is still on its way counts.
      {"body pending", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", true, true},
      {"accepts and closes", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply, c.hold);
    ASSERT_GT(server.port(), 0);
    testing::TempDir dir;
    AppContext ctx(dir.path());
    ctx.endpoints.web_port = server.port();
    EXPECT_EQ(background_instance_answers(ctx), c.answers);
  }
}

TEST(TestEndpoints, EnvironmentReplacesTheProductsValues) {
  struct Case {
    std::map<std::string, std::string> env;
    Endpoints expected;
  };
  Endpoints product;
  Endpoints all;
  all.web_port = 18000;
  all.us = "http://127.0.0.1:1";
  all.global = "http://127.0.0.1:2";
  all.ai = "http://127.0.0.1:3";
  all.probe = "http://127.0.0.1:4/";
  all.tunnel_host = "127.0.0.1";
  const Case cases[] = {
      {{}, product},
      {{{"KORVEX_TEST_WEB_PORT", "18000"},
        {"KORVEX_TEST_US_ENDPOINT", "http://127.0.0.1:1"},
        {"KORVEX_TEST_GLOBAL_ENDPOINT", "http://127.0.0.1:2"},
        {"KORVEX_TEST_AI_ENDPOINT", "http://127.0.0.1:3"},
        {"KORVEX_TEST_PROBE_URL", "http://127.0.0.1:4/"},
        {"KORVEX_TEST_TUNNEL_HOST", "127.0.0.1"}},
       all},
      {{{"KORVEX_TEST_WEB_PORT", "0"}, {"KORVEX_TEST_US_ENDPOINT", ""}}, product},
      {{{"KORVEX_TEST_WEB_PORT", "65536"}}, product},
      {{{"KORVEX_TEST_WEB_PORT", "80x"}}, product},
      {{{"KORVEX_TEST_WEB_PORT", ""}}, product},
  };
  for (const Case& c : cases) {
    Endpoints endpoints;
    apply_test_endpoints(endpoints, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(endpoints.web_port, c.expected.web_port);
    EXPECT_EQ(endpoints.us, c.expected.us);
    EXPECT_EQ(endpoints.global, c.expected.global);
    EXPECT_EQ(endpoints.ai, c.expected.ai);
    EXPECT_EQ(endpoints.probe, c.expected.probe);
    EXPECT_EQ(endpoints.tunnel_host, c.expected.tunnel_host);
  }
}

}  // namespace
}  // namespace korvex
