// The headless background instance under wrk on loopback, beside a bare cpp-httplib
// server: requests per second and p99 latency at 1 and 16 connections, the idle
// resident memory, and the time from start to the first answered request.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/http_test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "bench password 123";

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const std::optional<fs::path>& input = std::nullopt) {
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings(args);
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Whether one request on a fresh connection got any HTTP status line back.
bool answers(int port, const std::string& request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buffer[16] = {};
      ok = ::recv(fd, buffer, sizeof buffer, 0) >= 12 && std::string(buffer, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

/// A "Name:   123 kB" figure of a /proc file of the process, in KiB.
long proc_kib(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

struct Memory {
  long rss = 0;
  long anonymous = 0;
  long pss = 0;
};

Memory memory_of(pid_t pid) {
  return {proc_kib(pid, "status", "VmRSS"), proc_kib(pid, "status", "RssAnon"), proc_kib(pid, "smaps_rollup", "Pss")};
}

void print_memory(const char* when, const Memory& m) {
  std::printf("idle resident memory %s: RSS %ld KiB (private anonymous %ld KiB, proportional share %ld KiB)\n", when,
              m.rss, m.anonymous, m.pss);
}

struct WrkFigures {
  double rps = 0;
  std::string p99;
  long errors = 0;
};

WrkFigures run_wrk(const std::string& url, int connections, const std::optional<fs::path>& script) {
  fs::path out = fs::temp_directory_path() / ("korvex-wrk-" + std::to_string(getpid()) + ".txt");
  std::string command = "wrk --latency -t " + std::to_string(connections == 1 ? 1 : 4) + " -c " +
                        std::to_string(connections) + " -d 5s " + (script ? "-s " + script->string() + " " : "") + url +
                        " > " + out.string() + " 2>&1";
  WrkFigures figures;
  if (std::system(command.c_str()) != 0) return figures;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::string report = text.str();
  fs::remove(out);
  std::smatch m;
  if (std::regex_search(report, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) figures.rps = std::stod(m[1]);
  if (std::regex_search(report, m, std::regex(R"(99%\s+([0-9.]+[a-z]+))"))) figures.p99 = m[1];
  if (std::regex_search(report, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) figures.errors = std::stol(m[1]);
  return figures;
}

}  // namespace

int main() {
  const fs::path build = fs::path(KORVEX_BINARY_DIR);
  const fs::path program = build / "korvex-pro-testing";
  const fs::path bare = build / "bench" / "bare_httplib_server";
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "wrk is not installed (scripts/deps.sh --bench)\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "korvex-web-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path home = pattern;
  const int port = korvex::testing::free_port();
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.string(), "KORVEX_TEST_WEB_PORT=" + std::to_string(port)};

  std::ofstream(home / "password") << kPassword << "\n";
  if (wait_for(spawn({program.string(), "--set-web-password"}, env, home / "password")) != 0) {
    std::fprintf(stderr, "could not set the web password\n");
    return 1;
  }

  // Start-up: from the spawn to the first HTTP answer (401 without credentials).
  auto started = Clock::now();
  pid_t server = spawn({program.string(), "--daemon"}, env);
  while (!answers(port)) {
    if (Clock::now() - started > std::chrono::seconds(10)) {
      std::fprintf(stderr, "the background instance did not answer\n");
      kill(server, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Memory idle = memory_of(server);

  fs::path script = home / "get_bot_log.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.body = \"{}\"\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Authorization\"] = \"" << korvex::testing::basic_auth("bench", kPassword) << "\"\n";
  const std::string ours = "http://127.0.0.1:" + std::to_string(port) + "/api/get_bot_log";
  // A browser's first request pays for the password hash once; so does ours here.
  answers(port, "POST /api/get_bot_log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + korvex::testing::basic_auth("bench", kPassword) +
                    "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");

  const int bare_port = korvex::testing::free_port();
  pid_t yardstick = spawn({bare.string(), std::to_string(bare_port)}, {});
  while (!answers(bare_port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string bare_url = "http://127.0.0.1:" + std::to_string(bare_port) + "/";

  std::printf("%-40s %12s %10s %8s\n", "", "requests/s", "p99", "non-2xx");
  for (int connections : {1, 16}) {
    WrkFigures mine = run_wrk(ours, connections, script);
    WrkFigures base = run_wrk(bare_url, connections, std::nullopt);
    std::printf("%-40s %12.0f %10s %8ld\n", ("get_bot_log, " + std::to_string(connections) + " connection(s)").c_str(),
                mine.rps, mine.p99.c_str(), mine.errors);
    std::printf("%-40s %12.0f %10s %8ld\n", ("bare cpp-httplib, " + std::to_string(connections) + " connection(s)").c_str(),
                base.rps, base.p99.c_str(), base.errors);
    std::printf("%-40s %12.2f\n", "  ratio", base.rps > 0 ? mine.rps / base.rps : 0.0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));  // keep-alive connections time out
  Memory after = memory_of(server);
  std::printf("start to first answered request: %.1f ms\n", startup_ms);
  print_memory("after start", idle);
  print_memory("after the load", after);

  kill(yardstick, SIGTERM);
  wait_for(yardstick);
  kill(server, SIGTERM);
  int code = wait_for(server);
  fs::remove_all(home);
  if (code != 0) {
    std::fprintf(stderr, "the background instance ended with %d\n", code);
    return 1;
  }
  return 0;
}
