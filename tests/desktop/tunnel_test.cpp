/*
 * Tests the ssh tunnel code from the pure helpers outward: announced_address and LineSplitter on
 * fixed texts, the ssh argument list built from settings, SshTunnel running a fake ssh script
 * in-process while its bot log is read back, and whole headless background instances launched as
 * processes. FakeSsh writes a shell script that records its pid and arguments, prints canned
 * output and ends as its Ending says. HeadlessDaemon puts that script first on PATH of a launched
 * --daemon instance with no display, and the tests then inspect its log, pid and `signalled`
 * files.
 */
#include "shell/tunnel.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "desktop/desktop_support.hpp"
#include "platform/process.hpp"
#include "shell/http_test_support.hpp"
#include "state/process_state.hpp"

namespace korvex {
namespace {

using testing::eventually;
using testing::TempDir;

TEST(TunnelLines, AnnouncedAddressTakesTheTextFromTheFirstHttpsOnward) {
  const std::string marker = kTunnelAnnouncementMarker;
  struct Case {
    std::string line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"abc.lhr.life " + marker + ", https://abc.lhr.life", "https://abc.lhr.life"},
      {"  " + marker + " at https://abc.lhr.life \t ", "https://abc.lhr.life"},
      {marker + " https://a.example https://b.example", "https://a.example https://b.example"},
      // Unicode white space at the end goes too: no-break space, ideographic space.
      {marker + " https://abc.lhr.life\u00a0", "https://abc.lhr.life"},
      {marker + " https://abc.lhr.life \u3000\u00a0\t", "https://abc.lhr.life"},
      {"no marker here https://abc.lhr.life", std::nullopt},
      {marker + " but no address http://abc.lhr.life", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(announced_address(c.line, marker), c.address) << c.line;
  }
}

/// The lines as texts, "<too long>" for one past the bound.
std::vector<std::string> texts(const std::vector<OutputLine>& lines) {
  std::vector<std::string> out;
  // Text of an overlong line is replaced by the placeholder so the expectations can name it.
  for (const OutputLine& line : lines) out.push_back(line.too_long ? "<too long>" : line.text);
  return out;
}

TEST(TunnelLines, SplitterCutsAtNewlinesAndSkipsLinesThatAreNotUtf8) {
  // Bound of 16 bytes per line.
  LineSplitter splitter(16);
  // "\r\n" ends "one" without the carriage return; "tw" stays buffered until the next feed
  // finishes it as "two".
  EXPECT_EQ(texts(splitter.feed("one\r\ntw")), std::vector<std::string>{"one"});
  // The line of invalid UTF-8 bytes is dropped silently, unlike an overlong one.
  EXPECT_EQ(texts(splitter.feed("o\n\xff\xfe bad\nthree\n")), (std::vector<std::string>{"two", "three"}));
  // A line past the limit is dropped whole and reported; the next one is read as usual.
  EXPECT_EQ(texts(splitter.feed(std::string(17, 'x') + "\nafter\n")), (std::vector<std::string>{"<too long>", "after"}));
  // Exactly 16 bytes is still accepted.
  EXPECT_EQ(texts(splitter.feed(std::string(16, 'y') + "\n")), std::vector<std::string>{std::string(16, 'y')});
  // Text without a newline stays buffered and yields nothing.
  EXPECT_EQ(texts(splitter.feed("no end yet")), std::vector<std::string>{});
}

TEST(TunnelLines, SplitterReadsLongLinesUpToItsBoundWhateverTheirPieces) {
  const std::string marker = kTunnelAnnouncementMarker;
  const std::string long_line = std::string(100000 - marker.size() - 21, 'x') + marker + " https://abc.lhr.life";
  ASSERT_EQ(long_line.size(), 100000u);
  LineSplitter splitter;
  std::vector<OutputLine> lines;
  // Fed as the tunnel reads it, 8,192 bytes at a time.
  const std::string stream = long_line + "\n" + std::string(kTunnelLineBytes + 1, 'z') + "\nlast\n";
  // The 100000-byte line spans 13 feeds of 8192 bytes, so the splitter must join pieces across
  // calls.
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    for (OutputLine& line : splitter.feed(std::string_view(stream).substr(at, 8192))) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (OutputLine{long_line, false}));
  EXPECT_EQ(announced_address(lines[0].text, marker), "https://abc.lhr.life");
  // kTunnelLineBytes + 1 bytes is rejected even by the default bound, and an overlong line carries
  // empty text.
  EXPECT_EQ(lines[1], (OutputLine{"", true}));
  EXPECT_EQ(lines[2], (OutputLine{"last", false}));
}

TEST(TunnelArguments, ForwardTheServicesPort80ToTheWebPort) {
  Endpoints endpoints;
  endpoints.tunnel_host = "localhost.run";
  TunnelSettings settings = tunnel_settings(endpoints);
  EXPECT_EQ(settings.program, "ssh");
  // Remote port 80 forwards to localhost:8321, the local port when none is set; the login is
  // "nokey" at the tunnel host.
  EXPECT_EQ(ssh_tunnel_arguments(settings),
            (std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes", "-o",
                                      "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=30", "-R",
                                      "80:localhost:8321", "nokey@localhost.run"}));
}

/// A folder holding a fake `ssh` that records its pid and arguments, prints `output`
/// and then ends as `ending` says.
class FakeSsh {
 public:
  // The order must match the `ways` table in the constructor, which is indexed by each value's
  // number.
  enum class Ending {
    at_once,
    on_sigterm,
    /// Only SIGKILL ends it.
    never_on_sigterm,
    /// Ends on SIGTERM and notes it in the file `signalled`.
    on_sigterm_noted,
  };

  // The script installs its signal handling, records its pid and arguments one per line, writes a
  // line to stderr, prints `output` and then ends as chosen.
  FakeSsh(const std::string& output, Ending ending) {
    testing::write_file(dir_.path() / "output", output);
    const std::string d = dir_.path().string();
    // Signals are set first, so that a recorded pid means they hold.
    const std::string noting_trap = "trap 'echo TERM > \"" + d + "/signalled\"; exit 0' TERM\n";
    const std::pair<std::string, std::string> ways[] = {
        {"", "exit 255\n"},
        {"", "exec sleep 600\n"},
        {"trap '' TERM\n", "exec sleep 600\n"},
        // Short sleeps: the trap runs between them, and none outlives the fake for long.
        {noting_trap, "while :; do sleep 0.1; done\n"},
    };
    const auto& [signals, ending_script] = ways[static_cast<int>(ending)];
    testing::write_script(dir_.path() / "ssh", signals + "echo $$ > '" + d + "/pid'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                   d + "/args'\necho 'ssh: noise on stderr' >&2\ncat '" + d + "/output'\n" +
                                                   ending_script);
  }
  std::filesystem::path dir() const { return dir_.path(); }
  // The fake's folder comes first, then /usr/bin and /bin for the commands the script itself runs.
  std::string path_variable() const { return dir_.path().string() + ":/usr/bin:/bin"; }
  // -1 until the script has written its pid.
  pid_t pid() const {
    std::string text = testing::read_file(dir_.path() / "pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stoi(text));
  }
  std::string args() const { return testing::read_file(dir_.path() / "args"); }
  std::string signalled() const { return testing::read_file(dir_.path() / "signalled"); }

 private:
  TempDir dir_;
};

std::vector<std::string> log_lines(AppContext& ctx) {
  std::vector<std::string> lines = get_bot_log(ctx).value();
  // Drops everything up to and including the first "] ", so "[Web Server] ..." messages keep their
  // own bracket only when it is not the first one.
  for (std::string& line : lines) line = line.substr(line.find("] ") + 2);
  return lines;
}

bool logged(AppContext& ctx, const std::string& text) {
  std::vector<std::string> lines = log_lines(ctx);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(SshTunnel, LogsEveryAnnouncementAndTheEnd) {
  const std::string marker = kTunnelAnnouncementMarker;
  FakeSsh fake("Welcome to the tunnel service\n"
               "abc.lhr.life " + marker + ", https://abc.lhr.life\r\n"
               "abc.lhr.life " + marker + ", https://abc.lhr.life\n"
               "visit https://docs.example without the marker\n" + marker + " and no address\n"
               "  " + marker + ": https://one.example https://two.example   \n" +
               std::string(100000, 'x') + " " + marker + " https://long.example\u00a0\n" +
               std::string(kTunnelLineBytes, 'y') + " " + marker + " https://too-long.example\n",
               FakeSsh::Ending::at_once);
  TempDir home;
  AppContext ctx(home.path());
  TunnelSettings settings;
  settings.program = (fake.dir() / "ssh").string();
  settings.host = "127.0.0.1";
  settings.local_port = 18321;
  SshTunnel tunnel;
  tunnel.spawn(ctx, settings);
  ASSERT_TRUE(eventually([&] { return logged(ctx, "SSH tunnel process exited"); }));
  EXPECT_FALSE(tunnel.running());
  // The duplicate announcement is logged twice, marker-less and address-less lines not at all, the
  // 100000-byte line is kept while the one past kTunnelLineBytes is skipped with a note, and the
  // stderr noise never appears.
  EXPECT_EQ(log_lines(ctx), (std::vector<std::string>{
                                "[Web Server] Secure external access at https://abc.lhr.life",
                                "[Web Server] Secure external access at https://abc.lhr.life",
                                "[Web Server] Secure external access at https://one.example https://two.example",
                                "[Web Server] Secure external access at https://long.example",
                                "SSH tunnel output line over 1048576 bytes skipped",
                                "SSH tunnel process exited",
                            }));
  EXPECT_EQ(fake.args(),
            "-o\nStrictHostKeyChecking=accept-new\n-o\nBatchMode=yes\n-o\nExitOnForwardFailure=yes\n-o\n"
            "ServerAliveInterval=30\n-R\n80:localhost:18321\nnokey@127.0.0.1\n");
  // -1 once the child has been waited for.
  EXPECT_EQ(tunnel.child_pid(), -1);
}

TEST(SshTunnel, AnSshThatCannotStartIsLoggedOnce) {
  TempDir home;
  AppContext ctx(home.path());
  TempDir empty;
  TunnelSettings settings;
  settings.program = (empty.path() / "ssh").string();
  settings.host = "127.0.0.1";
  SshTunnel tunnel;
  tunnel.spawn(ctx, settings);
  ASSERT_TRUE(eventually([&] { return !tunnel.running(); }));
  // A missing program gives exactly one log line carrying the system's error text, and no exit
  // line.
  EXPECT_EQ(log_lines(ctx), std::vector<std::string>{"Failed to start SSH tunnel process: No such file or directory"});
}

TEST(SshTunnel, NoHostStartsNothing) {
  TempDir home;
  AppContext ctx(home.path());
  SshTunnel tunnel;
  // Default settings have no host, so nothing is spawned and nothing is logged.
  tunnel.spawn(ctx, TunnelSettings{});
  EXPECT_FALSE(tunnel.running());
  EXPECT_TRUE(log_lines(ctx).empty());
}

TEST(SshTunnel, StopEndsTheChildEvenWhenItIgnoresSigterm) {
  TempDir dir;
  // This script ignores SIGTERM, so only a stronger signal ends it.
  testing::write_script(dir.path() / "ssh", "echo $$ > '" + dir.path().string() +
                                                "/pid'\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
  TempDir home;
  AppContext ctx(home.path());
  TunnelSettings settings;
  settings.program = (dir.path() / "ssh").string();
  settings.host = "127.0.0.1";
  SshTunnel tunnel;
  tunnel.spawn(ctx, settings);
  pid_t pid = -1;
  ASSERT_TRUE(eventually([&] {
    std::string text = testing::read_file(dir.path() / "pid");
    if (text.empty()) return false;
    pid = std::stoi(text);
    // Waits until the script has started and the tunnel reports that same process as its child.
    return tunnel.child_pid() == pid;
  }));
  // The 200 ms grace passes without the child ending, so afterwards it must be dead by other
  // means.
  tunnel.stop(std::chrono::milliseconds(200));
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_FALSE(tunnel.running());
  EXPECT_TRUE(logged(ctx, "SSH tunnel process exited"));
}

/// The headless background instance with a fake `ssh` on PATH that stays until it is
/// ended as `ending` says; `starter` runs the program when given (`nohup`).
struct HeadlessDaemon {
  TempDir home;
  FakeSsh fake;
  int port = -1;
  std::unique_ptr<testing::Launched> process;

  // With a starter, the starter found on PATH becomes the program and the real program becomes its
  // first argument, e.g. "nohup <program> --daemon".
  explicit HeadlessDaemon(FakeSsh::Ending ending, const std::string& starter = {})
      : fake("x " + std::string(kTunnelAnnouncementMarker) + " https://abc.lhr.life\n", ending) {
    // A fresh free port each time, so the forward in the recorded arguments can be checked.
    port = testing::free_port();
    std::vector<std::string> args = {"--daemon"};
    std::filesystem::path program = testing::testing_program_path();
    if (!starter.empty()) {
      args.insert(args.begin(), program.string());
      program = *find_on_path(starter);
    }
    process = std::make_unique<testing::Launched>(
        program, args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                                 "KORVEX_TEST_WEB_PORT=" + std::to_string(port), "KORVEX_TEST_TUNNEL_HOST=127.0.0.1",
                                 "PATH=" + fake.path_variable()},
        home.path());
  }
  ~HeadlessDaemon() {
    // An `ssh` that a failed check left behind.
    if (testing::process_alive(fake.pid())) ::kill(fake.pid(), SIGKILL);
  }

  bool announced() const {
    return process->standard_error().find("Secure external access at https://abc.lhr.life") != std::string::npos;
  }
};

TEST(TunnelProcess, TheHeadlessInstanceEndsItsSshGracefullyOnSigtermSigintAndSighup) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    HeadlessDaemon daemon(FakeSsh::Ending::on_sigterm_noted);
    ASSERT_TRUE(eventually([&] { return daemon.announced(); })) << daemon.process->standard_error();
    // With no display the instance says it runs without a tray and still starts its tunnel.
    EXPECT_NE(daemon.process->standard_error().find("No display: running without a tray icon"), std::string::npos);
    pid_t ssh = daemon.fake.pid();
    ASSERT_TRUE(testing::process_alive(ssh));
    EXPECT_NE(daemon.fake.args().find("80:localhost:" + std::to_string(daemon.port) + "\nnokey@127.0.0.1\n"),
              std::string::npos);
    daemon.process->signal(sig);
    EXPECT_EQ(daemon.process->wait_exit(), 0);
    EXPECT_TRUE(eventually([&] { return !testing::process_alive(ssh); }));
    // Asked to end, not killed.
    EXPECT_EQ(daemon.fake.signalled(), "TERM\n");
  }
}

TEST(TunnelProcess, AnInstanceStartedUnderNohupKeepsRunningOnAHangUp) {
  HeadlessDaemon daemon(FakeSsh::Ending::on_sigterm_noted, "nohup");
  ASSERT_TRUE(eventually([&] { return daemon.announced(); })) << daemon.process->standard_error();
  // Under nohup, SIGHUP is ignored, so the instance must not end.
  daemon.process->signal(SIGHUP);
  // -1 from the two-second wait means the instance was still running.
  EXPECT_EQ(daemon.process->wait_exit(std::chrono::seconds(2)), -1);
  EXPECT_TRUE(testing::process_alive(daemon.fake.pid()));
  daemon.process->signal(SIGTERM);
  EXPECT_EQ(daemon.process->wait_exit(), 0);
  EXPECT_EQ(daemon.fake.signalled(), "TERM\n");
}

TEST(TunnelProcess, SshDiesWithAnInstanceThatWasKilled) {
  // Whether ssh ends on SIGTERM or ignores it, it must not outlive the killed instance.
  for (FakeSsh::Ending ending : {FakeSsh::Ending::on_sigterm, FakeSsh::Ending::never_on_sigterm}) {
    SCOPED_TRACE(ending == FakeSsh::Ending::on_sigterm ? "ssh ends on SIGTERM" : "ssh ignores SIGTERM");
    HeadlessDaemon daemon(ending);
    ASSERT_TRUE(eventually([&] { return testing::process_alive(daemon.fake.pid()); }));
    pid_t ssh = daemon.fake.pid();
    daemon.process->signal(SIGKILL);
    // A process killed by a signal is reported as 128 plus the signal number, here 137.
    EXPECT_EQ(daemon.process->wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !testing::process_alive(ssh); }));
  }
}

}  // namespace
}  // namespace korvex
