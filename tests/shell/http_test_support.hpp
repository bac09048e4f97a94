#pragma once

// Talking to a web server over real sockets, and running the testing program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace korvex::testing {

/// The web password the server tests store and send.
inline const std::string kPassword = "correct horse battery";

inline std::string basic_auth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

struct RawReply {
  int status = 0;  // 0: no reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i) {
        same &= std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return value;
    }
    return std::nullopt;
  }
};

/// A connection to 127.0.0.1:port with a 60 s receive limit, or -1. The limit only
/// bounds a broken build: on a busy machine a request queued behind a few password
/// hashes can wait well over 10 s.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

/// Reads one reply from the connection; `head`: the reply to a HEAD request has no body.
inline RawReply read_reply(int fd, bool head = false) {
  RawReply reply;
  std::string data;
  char buffer[65536];
  std::size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return reply;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream head_lines(data.substr(0, header_end));
  std::string line;
  std::getline(head_lines, line);
  if (line.size() < 12) return reply;
  reply.status = std::stoi(line.substr(9, 3));
  std::size_t length = 0;
  while (std::getline(head_lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  if (auto announced = reply.header("Content-Length"); announced && !head) length = std::stoul(*announced);
  reply.body = data.substr(header_end + 4);
  while (reply.body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.body.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

/// Sends `request` exactly as given on a fresh connection and reads one reply.
inline RawReply raw_exchange(int port, const std::string& request, bool head = false) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  RawReply reply;
  if (send_all(fd, request)) reply = read_reply(fd, head);
  ::close(fd);
  return reply;
}

/// A request with the given parts; the body, when any, with its Content-Length.
inline std::string http_request(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::optional<std::string>& body = std::nullopt) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [key, value] : headers) request += key + ": " + value + "\r\n";
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  return request;
}

/// A port that was free a moment ago on every interface.
inline int free_port() {
  // Not from the kernel's ephemeral range: ports there also go to every outgoing
  // connection and to every server that binds port 0 (the fakes), and one of them could
  // take the port before the server under test binds it.
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr int kLowest = 10000;
  thread_local std::mt19937 random(std::random_device{}());
  auto bindable = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 100 && ephemeral_low - kLowest > 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(kLowest, ephemeral_low - 1)(random);
    if (bindable(port)) return port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

/// Waits up to 10 s until the port accepts connections.
inline bool wait_until_listening(int port) {
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::filesystem::path testing_program() { return std::filesystem::path(KORVEX_BINARY_DIR) / "korvex-pro-testing"; }

/// The testing program run with its own settings folder and web port; standard output
/// and error go to files in `home`.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& home, int port, std::vector<std::string> args = {"--daemon"},
                const std::optional<std::string>& input = std::nullopt)
      : home_(home) {
    static int serial = 0;
    std::string tag = std::to_string(++serial);
    out_ = home / ("stdout-" + tag);
    err_ = home / ("stderr-" + tag);
    std::filesystem::path in = "/dev/null";
    if (input) {
      in = home / ("stdin-" + tag);
      write_file(in, *input);
    }

    std::vector<std::string> env_strings = {"XDG_CONFIG_HOME=" + home.string(), "KORVEX_TEST_WEB_PORT=" + std::to_string(port)};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("KORVEX_TEST_WEB_PORT=", 0) != 0) {
        env_strings.push_back(entry);
      }
    }
    std::vector<char*> env;
    for (std::string& entry : env_strings) env.push_back(entry.data());
    env.push_back(nullptr);

    std::string program = testing_program().string();
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// Waits up to `limit` for the process to end: its exit code, 128 + signal when a
  /// signal ended it, -1 when it still runs.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (exited_) return code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  /// SIGTERM, then the exit code as `wait_exit` gives it.
  int terminate() {
    if (!exited_) ::kill(pid_, SIGTERM);
    return wait_exit();
  }

  std::string standard_output() const { return read_file(out_); }
  std::string standard_error() const { return read_file(err_); }
  pid_t pid() const { return pid_; }

  /// Waits up to 10 s until standard error holds `text`.
  bool wait_for_error_text(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (standard_error().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

/// Processes of the testing program started with "--daemon" whose settings folder is
/// `home` (a window-role process starts them detached).
inline std::vector<pid_t> daemons_of(const std::filesystem::path& home) {
  std::vector<pid_t> found;
  const std::string wanted = "XDG_CONFIG_HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("korvex-pro-testing") == std::string::npos || cmdline.find("--daemon") == std::string::npos) {
      continue;
    }
    std::string env = read_file(entry.path() / "environ");
    std::size_t at = env.find(wanted);
    bool whole = at != std::string::npos && (at == 0 || env[at - 1] == '\0') &&
                 (at + wanted.size() == env.size() || env[at + wanted.size()] == '\0');
    if (whole) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

}  // namespace korvex::testing
