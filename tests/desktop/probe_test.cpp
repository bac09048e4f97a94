/*
 * Launches the program as a separate process against a canned local HTTP server to check two
 * things: how the window role decides whether a background instance already runs, and which
 * arguments select the background role. Each case gets its own server, temporary config home and
 * an environment with no display, so the program can only probe the test port and then report or
 * start an instance. EndDaemons kills the background instances found under a case's home when that
 * case's scope closes, so no leftover is counted by the next case.
 */
#include <gtest/gtest.h>

#include "desktop/canned_server.hpp"
#include "desktop/desktop_support.hpp"

namespace korvex {
namespace {

using testing::CannedServer;
using testing::TempDir;

/// Ends the background instances a case started, whatever happens.
struct EndDaemons {
  std::filesystem::path home;
  // Members are destroyed in reverse order, so this runs after `window` and before `home` is
  // deleted; SIGKILL also ends a daemon that ignores gentler signals.
  ~EndDaemons() {
    for (pid_t pid : testing::programs_of(home, true)) ::kill(pid, SIGKILL);
  }
};

TEST(Probe, AnyHttpAnswerMeansABackgroundInstanceRuns) {
  struct Case {
    const char* name;
    std::string reply;
    bool starts_one;
  };
  // Any status line, even an error, counts as an answer and starts nothing; only a connection
  // closed with no reply makes the window role start a background instance.
  const Case cases[] = {
      {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n", false},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found", false},
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false},
      {"closes without answering", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.reply);
    TempDir home;
    EndDaemons end{home.path()};
    // Without a display the window role says where the dashboard is and ends.
    testing::Launched window(testing::testing_program_path(), {},
                             {"XDG_CONFIG_HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                              "KORVEX_TEST_WEB_PORT=" + std::to_string(server.port())},
                             home.path());
    EXPECT_EQ(window.wait_exit(), 0);
    // Each launch probes exactly once, whatever the reply.
    EXPECT_EQ(server.requests(), 1);
    // With `true`, programs_of lists the background instances under this home: one only in the
    // case where the server gave no answer.
    EXPECT_EQ(testing::programs_of(home.path(), true).size(), c.starts_one ? 1u : 0u);
  }
}

TEST(Probe, OnlyAnExactDaemonArgumentSelectsTheBackgroundRole) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  };
  // The exact argument selects the background role wherever it stands in the list; a different
  // case or an attached value does not.
  const Case cases[] = {
      {{"--daemon"}, true},
      {{"first", "--daemon"}, true},
      {{"a", "--daemon", "b"}, true},
      {{"--Daemon"}, false},
      {{"--daemon=1"}, false},
  };
  // The server holds the port the background instance is told to use.
  const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CannedServer server(answer);
    TempDir home;
    testing::Launched process(testing::testing_program_path(), c.args,
                              {"XDG_CONFIG_HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                               "KORVEX_TEST_WEB_PORT=" + std::to_string(server.port())},
                              home.path());
    if (c.background) {
      // The background role never probes; its web server finds the port taken.
      ASSERT_TRUE(testing::eventually([&] {
        return process.standard_error().find("Web server failed to start: Address already in use") != std::string::npos;
      })) << process.standard_error();
      // Zero requests shows the background role never contacted the port as a client.
      EXPECT_EQ(server.requests(), 0);
      process.signal(SIGTERM);
      EXPECT_EQ(process.wait_exit(), 0);
    } else {
      EXPECT_EQ(process.wait_exit(), 0);
      EXPECT_EQ(server.requests(), 1);
      // The window role prints the dashboard address built from the probed port.
      EXPECT_NE(process.standard_output().find("http://127.0.0.1:" + std::to_string(server.port()) + "/"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvex
