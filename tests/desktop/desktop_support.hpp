#pragma once

// An X server and a session bus of the test's own, programs on PATH that stand in for
// outside tools, and the testing program run under them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace korvex::testing {

/// Waits up to `limit` until `ready` holds, checking every 10 ms.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

inline bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie has ended; its parent has only not collected it yet.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// Writes an executable shell script.
inline void write_script(const std::filesystem::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
}

/// A started program with standard output and error in files; killed at the end.
class Launched {
 public:
  Launched(const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env_overrides, const std::filesystem::path& output_dir) {
    static int serial = 0;
    std::string tag = std::to_string(++serial);
    out_ = output_dir / ("stdout-" + tag);
    err_ = output_dir / ("stderr-" + tag);
    std::vector<std::string> env_strings = env_overrides;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool overridden = false;
      for (const std::string& o : env_overrides) {
        overridden |= entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
      }
      if (!overridden) env_strings.push_back(entry);
    }
    std::vector<char*> env;
    for (std::string& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_strings = {program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv_strings[0].c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launched() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  /// The exit code, 128 + signal when a signal ended it, -1 when it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (exited_) return code_;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return exited_ ? code_ : -1;
  }
  void signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }
  std::string standard_output() const { return read_file(out_); }
  std::string standard_error() const { return read_file(err_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

/// An Xvfb display and a session bus for this test process and its children: DISPLAY
/// and DBUS_SESSION_BUS_ADDRESS are set here before any GTK call. Started once per
/// process, ended at exit.
class DesktopSession {
 public:
  static DesktopSession& get() {
    static DesktopSession session;
    return session;
  }
  bool ready() const { return !display_.empty() && !bus_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }

 private:
  DesktopSession() {
    display_ = start_reporting({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                               xvfb_pid_);
    if (!display_.empty()) {
      while (!display_.empty() && (display_.back() == '\n')) display_.pop_back();
      display_ = ":" + display_;
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
    bus_ = start_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}, bus_pid_);
    while (!bus_.empty() && bus_.back() == '\n') bus_.pop_back();
    if (!bus_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus of the desktop's own: it would outlive the test.
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ~DesktopSession() {
    for (pid_t pid : {bus_pid_, xvfb_pid_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  /// Starts a program that writes one line to the descriptor put in place of "{fd}" and
  /// answers that line (empty when it wrote none within 10 s).
  static std::string start_reporting(std::vector<std::string> args, pid_t& pid) {
    int report[2];
    if (::pipe(report) != 0) return {};
    for (std::string& arg : args) {
      std::size_t at = arg.find("{fd}");
      if (at != std::string::npos) arg.replace(at, 4, std::to_string(report[1]));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, report[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    std::string line;
    if (rc == 0) {
      ::fcntl(report[0], F_SETFL, O_NONBLOCK);
      eventually([&] {
        char buffer[256];
        ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
        return line.find('\n') != std::string::npos || n == 0;
      });
    } else {
      pid = -1;
    }
    ::close(report[0]);
    return line;
  }

  std::string display_;
  std::string bus_;
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
};

inline std::filesystem::path testing_program_path() {
  return std::filesystem::path(KORVEX_BINARY_DIR) / "korvex-pro-testing";
}

/// Processes of the testing program whose settings folder is `home`, with or without
/// "--daemon" among their arguments.
inline std::vector<pid_t> programs_of(const std::filesystem::path& home, bool daemon) {
  std::vector<pid_t> found;
  const std::string wanted = "XDG_CONFIG_HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("korvex-pro-testing") == std::string::npos) continue;
    if ((cmdline.find("--daemon") != std::string::npos) != daemon) continue;
    std::string env = read_file(entry.path() / "environ");
    env.insert(env.begin(), '\0');
    env.push_back('\0');
    if (env.find('\0' + wanted + '\0') == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stoi(name));
    if (process_alive(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace korvex::testing
