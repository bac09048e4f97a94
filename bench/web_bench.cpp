// The headless background instance under wrk on loopback, beside the same dashboard on
// the earlier cpp-httplib server and a bare cpp-httplib server that sends the bytes the
// instance sends (its get_bot_log reply's body and headers, padded to the same size):
// authorised get_bot_log requests per second and p99 latency at 1 and 16 connections,
// the same request to each, the resident memory idle
// and after 100,000 mixed commands (get_portfolio against the fake exchange among
// them), and the time from start to the first answered request.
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

#include <atomic>
#include <chrono>
#include <iterator>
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

// Benchmarks the Beast web instance against the earlier cpp-httplib server and a bare cpp-httplib
// server that sends the same bytes. It starts a fake exchange, sets the web password, and stores
// the fake's keys through a first instance. It then launches both web servers on free ports,
// sharing one temporary settings folder, and starts the bare server padded to match the instance's
// get_bot_log reply. wrk runs against all three in interleaved rounds at 1 and 16 connections.
// Each web server then takes 100,000 mixed commands before its memory is read and it is
// terminated; main returns 1 if either does not exit with status 0.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The password is piped to --set-web-password and also turned into the Basic credentials that
// every authorised request and the wrk script carry.
const std::string kPassword = "bench password 123";

// Launches `args` with the PATH search of posix_spawnp and returns its pid, or -1 if the spawn
// fails. Standard input comes from `input` when given, otherwise /dev/null, and output and errors
// are discarded.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const std::optional<fs::path>& input = std::nullopt) {
  // The extra variables go first and the inherited environment follows them, so the child sees
  // both sets.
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
  // The file actions are applied in the child before exec, so the caller's own descriptors stay as
  // they are.
  posix_spawn_file_actions_addopen(&actions, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until the child ends and returns its exit code, or -1 when it ended by a signal, so a
// killed server counts as not ending cleanly.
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
      // Twelve bytes are enough for "HTTP/1.1 200", a version and a status code; the check only
      // looks at the "HTTP/" prefix, so any status counts as an answer.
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
    // Only a line that starts with the name and a colon matches. With "VmRSS:   123 kB" the rest
    // is "   123 kB", and stol skips the spaces and stops at the unit, giving 123.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  // A missing file or field shows up in the printed figures as -1.
  return -1;
}

// Three views of resident memory in KiB, each -1 when /proc did not give it: total RSS, the
// anonymous part, and the proportional share from smaps_rollup.
struct Memory {
  long rss = 0;
  long anonymous = 0;
  long pss = 0;
};

Memory memory_of(pid_t pid) {
  return {proc_kib(pid, "status", "VmRSS"), proc_kib(pid, "status", "RssAnon"), proc_kib(pid, "smaps_rollup", "Pss")};
}

void print_memory(const char* when, const Memory& m) {
  std::printf("resident memory %s: RSS %ld KiB (private anonymous %ld KiB, proportional share %ld KiB)\n", when,
              m.rss, m.anonymous, m.pss);
}

struct WrkFigures {
  double rps = 0;
  std::string p99;
  long errors = 0;
};

// Runs wrk for 3 s against `url` with the optional Lua script, using 1 thread for one connection
// and 4 otherwise, and captures its report in a per-process temporary file. If wrk exits non-zero,
// every figure stays zero, the p99 stays empty, and the file is left alone.
WrkFigures run_wrk(const std::string& url, int connections, const std::optional<fs::path>& script) {
  fs::path out = fs::temp_directory_path() / ("korvex-wrk-" + std::to_string(getpid()) + ".txt");
  std::string command = "wrk --latency -t " + std::to_string(connections == 1 ? 1 : 4) + " -c " +
                        std::to_string(connections) + " -d 3s " + (script ? "-s " + script->string() + " " : "") + url +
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
  // Takes the 99th-percentile line of the --latency table with its unit, e.g. "1.23ms" from "99%
  // 1.23ms".
  if (std::regex_search(report, m, std::regex(R"(99%\s+([0-9.]+[a-z]+))"))) figures.p99 = m[1];
  // wrk prints this line only when some replies were not 2xx or 3xx, so no match leaves the count
  // at 0.
  if (std::regex_search(report, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) figures.errors = std::stol(m[1]);
  return figures;
}


/// One command call of the mixed load, as the page sends it.
struct Call {
  const char* target;
  const char* body;
};

// Ten calls taken in turn by request index, so get_portfolio is two of every ten requests. The "/"
// entry has no body and is sent as a GET.
const Call kMixedCalls[] = {
    {"/api/get_bot_log", "{}"},          {"/api/get_portfolio", "{}"},         {"/api/get_strategy_settings", "{}"},
    {"/api/check_api_keys", "{}"},       {"/api/get_positions", "{}"},         {"/api/get_portfolio", "{}"},
    {"/api/get_api_keys", "{}"},         {"/api/get_active_exchange", "{}"},   {"/", nullptr},
    {"/api/get_recent_trades", "{}"},
};

/// `total` requests over `connections` keep-alive connections, cycling through the
/// mixed calls; answers how many got no 200.
long mixed_load(int port, const std::string& authorization, int connections, long total) {
  // A shared counter hands out request indices, so the threads split `total` between them and each
  // index is sent exactly once.
  std::atomic<long> next{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      int fd = -1;
      for (long i = next++; i < total; i = next++) {
        // The index picks the call modulo ten; for example request 13 sends entry 3,
        // check_api_keys.
        const Call& call = kMixedCalls[static_cast<std::size_t>(i) % std::size(kMixedCalls)];
        std::string request =
            call.body ? korvex::testing::http_request("POST", call.target,
                                                      {{"Authorization", authorization}, {"Content-Type", "application/json"}},
                                                      std::string(call.body))
                      : korvex::testing::http_request("GET", call.target, {{"Authorization", authorization}});
        korvex::testing::RawReply reply;
        // A status of 0 means no reply was read. The request is then tried once more on a new
        // connection, which covers a kept connection the server has already closed.
        for (int attempt = 0; attempt < 2 && reply.status == 0; ++attempt) {
          if (fd < 0) fd = korvex::testing::connect_loopback(port);
          if (korvex::testing::send_all(fd, request)) reply = korvex::testing::read_reply(fd);
          // The connection is dropped after a failed exchange or a "Connection: close" reply, so
          // the next request reconnects.
          if (reply.status == 0 || reply.header("Connection") == "close") {
            ::close(fd);
            fd = -1;
          }
        }
        if (reply.status != 200) ++failed;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  return failed;
}

// Starts the fake exchange with its standard output written to a file under `home`. It polls that
// file every 10 ms, up to 1000 times, for "us_port=N", sets `origin` to the loopback URL of that
// port, and returns the pid, or -1 if no port appears.
pid_t start_fake_exchange(const fs::path& program, const fs::path& home, std::string& origin) {
  fs::path ports = home / "fake-ports";
  std::vector<std::string> argv = {program.string()};
  std::vector<char*> args;
  for (std::string& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, ports.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so `program` must be a usable path.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 1000 && pid > 0; ++i) {
    std::ifstream in(ports);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(us_port=([0-9]+))"))) {
      origin = "http://127.0.0.1:" + m[1].str();
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

/// One reply exactly as it came: the head up to its blank line, and the body.
struct ReplyBytes {
  std::string head;
  std::string body;
};

/// Sends `request` on a fresh connection and reads one reply framed by Content-Length.
ReplyBytes reply_bytes(int port, const std::string& request) {
  ReplyBytes reply;
  const int fd = korvex::testing::connect_loopback(port);
  if (fd < 0 || !korvex::testing::send_all(fd, request)) return reply;
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  char buffer[65536];
  // Reads until the head is complete and the body has reached Content-Length bytes. For example, a
  // blank line at offset 120 and a length of 500 need 120 + 4 + 500 = 624 bytes. Without a
  // Content-Length the length stays 0 and reading stops at the end of the head.
  while (head_end == std::string::npos || data.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      const std::string head = data.substr(0, head_end);
      if (std::regex_search(head, m, std::regex(R"(\r\nContent-Length: *([0-9]+))", std::regex::icase))) {
        length = std::stoul(m[1]);
      }
    }
  }
  ::close(fd);
  // No blank line before the peer closed gives empty parts.
  if (head_end == std::string::npos) return reply;
  reply.head = data.substr(0, head_end + 4);
  reply.body = data.substr(head_end + 4);
  return reply;
}

/// The names of a reply head's header fields, and its Content-Type line ("Name: value").
std::pair<std::string, std::string> header_names_and_type(const std::string& head) {
  std::istringstream lines(head);
  std::string line;
  std::string names;
  std::string type;
  std::getline(lines, line);  // the status line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the name before the first colon is kept, so the list shows which fields a reply has but
    // not their values.
    names += (names.empty() ? "" : ", ") + line.substr(0, colon);
    if (std::regex_search(line, std::regex("^Content-Type:", std::regex::icase))) type = line + "\n";
  }
  return {names, type};
}

/// A bare cpp-httplib server on `port` that answers with `body` and `headers`, its
/// answer to `request` padded with one more header to `head_size` bytes of head where
/// its own is shorter (it writes its own framing and Keep-Alive fields, so the fields
/// themselves differ). Answers its process and the size of its head.
std::pair<pid_t, std::size_t> start_bare_server(const fs::path& program, const fs::path& home, int port,
                                                const std::string& request, const std::string& body,
                                                const std::string& headers, std::size_t head_size) {
  const fs::path body_file = home / "bare-body";
  const fs::path header_file = home / "bare-headers";
  std::ofstream(body_file, std::ios::binary) << body;
  std::string lines = headers;
  // Runs at most twice. The first start uses the given headers and measures the head it sends to
  // `request`. If padding is possible, that server is stopped and restarted with one X-Pad line.
  for (int attempt = 0;; ++attempt) {
    std::ofstream(header_file) << lines;
    pid_t pid = spawn({program.string(), std::to_string(port), body_file.string(), header_file.string()}, {});
    while (!answers(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t size = reply_bytes(port, request).head.size();
    // "X-Pad: " and the line's end: the shortest line that pads.
    const std::size_t shortest = 9;
    // For example, with a target head of 250 bytes and a measured 200, the pad is 41 x's: 7 + 41 +
    // 2 = 50 more bytes. When 200 + 9 exceeds the target, no pad fits and the unpadded size is
    // returned.
    if (attempt > 0 || size + shortest > head_size) return {pid, size};
    kill(pid, SIGTERM);
    wait_for(pid);
    lines += "X-Pad: " + std::string(head_size - size - shortest, 'x') + "\n";
  }
}

// One web server's figures: startup time to first answer, memory idle and after the mixed load,
// failures and duration of the mixed load, and the first 60 bytes of a get_portfolio reply.
struct ServerFigures {
  pid_t pid = -1;
  int port = 0;
  double startup_ms = 0;
  Memory idle;
  Memory after_use;
  long mixed_failures = 0;
  double mixed_seconds = 0;
  std::string portfolio_sample;
};

// Built once and shared by the warm-up, the mixed load, the wrk script, and the bare server's
// measured request.
const std::string kAuthorization = korvex::testing::basic_auth("bench", kPassword);

/// Starts one web server program on `port` with the shared settings folder; its idle
/// memory is taken a second after it first answered.
std::optional<ServerFigures> start_server(const std::vector<std::string>& command, std::vector<std::string> env,
                                          int port) {
  ServerFigures figures;
  figures.port = port;
  env.push_back("KORVEX_TEST_WEB_PORT=" + std::to_string(port));
  auto started = Clock::now();
  figures.pid = spawn(command, env);
  // Start-up time runs from the spawn to the first answered request, polled every 200 µs. After 10
  // s the server is killed and no figures are returned.
  while (!answers(port)) {
    if (Clock::now() - started > std::chrono::seconds(10)) {
      std::fprintf(stderr, "%s did not answer\n", command[0].c_str());
      kill(figures.pid, SIGKILL);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  figures.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // The one-second pause lets start-up work settle before idle memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  figures.idle = memory_of(figures.pid);
  // A browser's first request pays for the password hash once; so does ours here.
  answers(port, korvex::testing::http_request("POST", "/api/get_bot_log",
                                              {{"Authorization", kAuthorization}, {"Content-Type", "application/json"},
                                               {"Connection", "close"}},
                                              std::string("{}")));
  return figures;
}

void run_mixed_load(ServerFigures& figures) {
  auto started = Clock::now();
  // Sixteen keep-alive connections share 100,000 requests, and the elapsed time covers all of
  // them.
  figures.mixed_failures = mixed_load(figures.port, kAuthorization, 16, 100000);
  figures.mixed_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  figures.portfolio_sample =
      korvex::testing::raw_exchange(figures.port, korvex::testing::http_request(
                                                      "POST", "/api/get_portfolio",
                                                      {{"Authorization", kAuthorization},
                                                       {"Content-Type", "application/json"}, {"Connection", "close"}},
                                                      std::string("{}")))
          .body.substr(0, 60);
}

/// The run of three whose requests per second is the median.
WrkFigures median_of_three(const std::vector<WrkFigures>& runs) {
  std::vector<WrkFigures> sorted = runs;
  std::sort(sorted.begin(), sorted.end(), [](const WrkFigures& a, const WrkFigures& b) { return a.rps < b.rps; });
  // With three runs this is the middle one by requests per second. For example, 900, 1100 and 1000
  // give the run with 1000; its p99 and errors come from that same run.
  return sorted[sorted.size() / 2];
}

}  // namespace

int main() {
  // The build directory comes from KORVEX_BINARY_DIR, and the three servers and the fake exchange
  // are expected inside it.
  const fs::path build = fs::path(KORVEX_BINARY_DIR);
  const fs::path program = build / "korvex-pro-testing";
  const fs::path earlier = build / "bench" / "httplib_web_server";
  const fs::path bare = build / "bench" / "bare_httplib_server";
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "wrk is not installed (scripts/deps.sh --bench)\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "korvex-web-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` names the new private directory that becomes
  // every server's settings home.
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path home = pattern;
  std::string exchange;
  pid_t fake = start_fake_exchange(build / "korvex-fake-exchange", home, exchange);
  if (fake < 0) {
    std::fprintf(stderr, "the fake exchange did not start\n");
    return 1;
  }
  // This port serves only the short-lived setup instance.
  const int port = korvex::testing::free_port();
  // XDG_CONFIG_HOME points every instance at the same folder, so the password and keys set here
  // are the ones the measured servers read. The no_proxy variables keep loopback calls to the fake
  // exchange off any proxy.
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home.string(),
                                        "KORVEX_TEST_US_ENDPOINT=" + exchange, "KORVEX_TEST_GLOBAL_ENDPOINT=" + exchange,
                                        "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};

  std::ofstream(home / "password") << kPassword << "\n";
  // The password reaches the program on standard input from the file written above.
  if (wait_for(spawn({program.string(), "--set-web-password"}, env, home / "password")) != 0) {
    std::fprintf(stderr, "could not set the web password\n");
    return 1;
  }
  // The fake's keys, stored through the command interface of a first instance.
  {
    std::vector<std::string> setup_env = env;
    setup_env.push_back("KORVEX_TEST_WEB_PORT=" + std::to_string(port));
    pid_t setup = spawn({program.string(), "--daemon"}, setup_env);
    while (!answers(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    korvex::testing::raw_exchange(
        port, korvex::testing::http_request(
                  "POST", "/api/save_api_keys",
                  {{"Authorization", korvex::testing::basic_auth("bench", kPassword)},
                   {"Content-Type", "application/json"}, {"Connection", "close"}},
                  std::string(R"({"keys":{"api_key":"fake-api-key","api_secret":"fake-api-secret",)"
                              R"("passphrase":"fake-passphrase"}})")));
    // The instance is stopped and reaped before the measured servers start, freeing its port and
    // leaving the stored keys behind.
    kill(setup, SIGTERM);
    wait_for(setup);
  }

  std::optional<ServerFigures> ours = start_server({program.string(), "--daemon"}, env, korvex::testing::free_port());
  std::optional<ServerFigures> before = start_server({earlier.string()}, env, korvex::testing::free_port());
  if (!ours || !before) return 1;
  // The request wrk sends, and our answer to it on a kept connection, as the bare
  // server is to send it.
  const std::string bot_log_request = korvex::testing::http_request(
      "POST", "/api/get_bot_log", {{"Content-Type", "application/json"}, {"Authorization", kAuthorization}},
      std::string("{}"));
  // Captured on a fresh connection with no Connection header. Its body and Content-Type line
  // become the bare server's reply, and its head size becomes the padding target.
  const ReplyBytes our_reply = reply_bytes(ours->port, bot_log_request);
  const auto [our_fields, content_type] = header_names_and_type(our_reply.head);
  const int bare_port = korvex::testing::free_port();
  const auto [yardstick, bare_head_size] = start_bare_server(bare, home, bare_port, bot_log_request, our_reply.body,
                                                             content_type, our_reply.head.size());
  const ReplyBytes bare_reply = reply_bytes(bare_port, bot_log_request);
  std::printf("get_bot_log reply: %zu bytes of head (%s), %zu of body; bare cpp-httplib's: %zu (%s) and %zu, %s\n",
              our_reply.head.size(), our_fields.c_str(), our_reply.body.size(), bare_head_size,
              header_names_and_type(bare_reply.head).first.c_str(), bare_reply.body.size(),
              bare_reply.body == our_reply.body ? "the same body" : "ANOTHER BODY");

  fs::path script = home / "get_bot_log.lua";
  // Every wrk request carries the same POST method, "{}" body, JSON type, and Authorization header
  // as bot_log_request.
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                        << "wrk.body = \"{}\"\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Authorization\"] = \"" << kAuthorization << "\"\n";
  auto url = [](int port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; };
  // Three rounds, the three servers taking turns within each, so that a busy moment of
  // the machine does not fall on one of them only; the median round is shown.
  std::printf("%-50s %12s %10s %8s\n", "median of 3 runs of 3 s", "requests/s", "p99", "non-2xx");
  for (int connections : {1, 16}) {
    std::vector<WrkFigures> mine, earlier_runs, base;
    for (int round = 0; round < 3; ++round) {
      mine.push_back(run_wrk(url(ours->port, "/api/get_bot_log"), connections, script));
      earlier_runs.push_back(run_wrk(url(before->port, "/api/get_bot_log"), connections, script));
      base.push_back(run_wrk(url(bare_port, "/api/get_bot_log"), connections, script));
    }
    auto row = [&](const std::string& what, const WrkFigures& f) {
      std::printf("%-50s %12.0f %10s %8ld\n", (what + ", " + std::to_string(connections) + " connection(s)").c_str(),
                  f.rps, f.p99.c_str(), f.errors);
    };
    WrkFigures a = median_of_three(mine);
    WrkFigures b = median_of_three(earlier_runs);
    row("get_bot_log, Beast server", a);
    row("get_bot_log, earlier cpp-httplib server", b);
    WrkFigures c = median_of_three(base);
    row("bare cpp-httplib (the same bytes)", c);
    // A zero rate for the divisor prints 0.00 rather than dividing by zero.
    std::printf("%-50s %12.2f\n", "  Beast / earlier", b.rps > 0 ? a.rps / b.rps : 0.0);
    std::printf("%-50s %12.2f\n", "  Beast / bare cpp-httplib", c.rps > 0 ? a.rps / c.rps : 0.0);
  }
  // The bare server is stopped here because it takes no part in the mixed load or the memory
  // figures.
  kill(yardstick, SIGTERM);
  wait_for(yardstick);

  // The two mixed loads run one after the other, so each server is measured alone.
  run_mixed_load(*ours);
  run_mixed_load(*before);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // keep-alive connections time out
  int status = 0;
  for (auto& [name, f] : {std::pair<const char*, ServerFigures*>{"Beast server", &*ours},
                          std::pair<const char*, ServerFigures*>{"earlier cpp-httplib server", &*before}}) {
    // Memory is read before termination, after the pause, when the mixed load's idle connections
    // have timed out.
    f->after_use = memory_of(f->pid);
    kill(f->pid, SIGTERM);
    // A server that exits non-zero or dies by a signal makes the whole run return 1, but its
    // figures are still printed.
    if (wait_for(f->pid) != 0) {
      std::fprintf(stderr, "%s did not end cleanly\n", name);
      status = 1;
    }
    std::printf("\n%s: start to first answered request %.1f ms\n", name, f->startup_ms);
    std::printf("100,000 mixed commands in %.1f s, %ld without 200 (get_portfolio answers: %s)\n", f->mixed_seconds,
                f->mixed_failures, f->portfolio_sample.c_str());
    print_memory("after start", f->idle);
    print_memory("after the mixed load", f->after_use);
  }
  kill(fake, SIGTERM);
  wait_for(fake);
  // The temporary home is removed with its password file, stored keys, bare server files, and wrk
  // script.
  fs::remove_all(home);
  return status;
}
