#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace korvex {

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !path.empty()) return path;
  // Without /proc (a container or sandbox that has none), the file name the program was
  // started from, which the kernel hands every process: relative to the working folder
  // of that moment, which this program never leaves, and resolved to the file itself.
  const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') return std::nullopt;
  char* real = ::realpath(started, nullptr);
  if (real == nullptr) return std::nullopt;
  path = real;
  std::free(real);
  return path;
}

bool spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    ChildStreams streams) {
  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return false;
  }
  if (streams == ChildStreams::null) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // The child is not waited for by anyone else; this collects its exit status.
  try {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a thread it stays a zombie until this process ends; it still started.
  }
  return true;
}

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  auto executable = [](const std::filesystem::path& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Outcome<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> found = find_on_path(program);
  if (!found) return fail(std::strerror(ENOENT));
  std::string program_text = found->string();
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2], err[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::strerror(saved));
  }
  // The child writes its exec failure here; a successful exec closes it empty.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int saved = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return fail(std::strerror(saved));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    // SIGKILL: a child that ignores SIGTERM must not outlive a process killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(program_text.c_str(), argv.data(), environ);
    int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  int saved = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(report[0]);
    return fail(std::strerror(saved));
  }
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    ::close(out[0]);
    ::close(err[0]);
    ::waitpid(pid, nullptr, 0);
    return fail(std::strerror(code));
  }
  return PipedChild{pid, out[0], err[0]};
}

void wait_until_ended(int pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void reap_child(int pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool signal_child(int pid, int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

bool open_with_desktop(const std::string& address) {
  const bool allowed = address.rfind("https://", 0) == 0 || address.rfind("http://", 0) == 0 ||
                       address.rfind("mailto:", 0) == 0;
  if (!allowed) return false;
  std::optional<std::filesystem::path> opener = find_on_path("xdg-open");
  if (!opener) return false;
  return spawn_detached(*opener, {address});
}

const std::vector<int>& termination_signals() {
  static const std::vector<int> signals = [] {
    std::vector<int> taken = {SIGTERM, SIGINT};
    struct sigaction hang_up {};
    if (::sigaction(SIGHUP, nullptr, &hang_up) != 0 || hang_up.sa_handler != SIG_IGN) taken.push_back(SIGHUP);
    return taken;
  }();
  return signals;
}

namespace {

sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : termination_signals()) sigaddset(&set, sig);
  return set;
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool wait_for_termination_signal(std::chrono::milliseconds timeout) {
  sigset_t set = termination_signal_set();
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

}  // namespace korvex
