// A running korvex-pro-testing under the traffic an attacker on the open internet would
// send it: oversized requests, many slow connections, password guessing, and requests
// framed to be read differently by the server and a proxy in front of it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include "common/json.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/http_test_support.hpp"

namespace korvex {
namespace {

using testing::basic_auth;
using testing::http_request;
using testing::RawReply;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;

using testing::kPassword;

/// Replies read one after another from one connection, bytes of the next one kept.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  /// The next reply; status 0 when the connection ended or went quiet for 60 s first.
  RawReply next(bool head = false) {
    RawReply reply;
    std::size_t end;
    while ((end = data_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return reply;
    }
    std::string head_text = data_.substr(0, end);
    data_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12) return reply;
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t at = line_end;
    while (at != std::string::npos && at < head_text.size()) {
      std::size_t next = head_text.find("\r\n", at + 2);
      std::string line = head_text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
      }
      at = next;
    }
    std::size_t length = 0;
    if (auto announced = reply.header("Content-Length"); announced && !head && reply.status >= 200) {
      length = std::stoul(*announced);
    }
    while (data_.size() < length) {
      if (!fill()) break;
    }
    reply.body = data_.substr(0, length);
    data_.erase(0, std::min(length, data_.size()));
    return reply;
  }

  /// Whether the server ends the connection (within 3 s) with nothing more to say.
  bool ends() {
    timeval limit{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!data_.empty()) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string data_;
};

/// Sends `head`, then `chunk` over and over until `total` bytes went or the server
/// answered (or closed); the test does not wait for what the server will not read.
void stream_until_answered(int fd, const std::string& head, const std::string& chunk, std::uint64_t total) {
  ASSERT_TRUE(testing::send_all(fd, head));
  std::uint64_t sent = 0;
  std::size_t offset = 0;
  while (sent < total) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) return;
    ssize_t n = ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return;
    }
    sent += static_cast<std::uint64_t>(n);
    offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

/// User plus system CPU time of the process so far.
std::chrono::duration<double> cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

class WebServerAttacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A thousand connections of our own, whatever the soft limit of open files.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  void SetUp() override {
    ServerProcess setter(dir_.path(), port_, {"--set-web-password"}, kPassword + "\n");
    ASSERT_EQ(setter.wait_exit(), 0);
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_);
    ASSERT_TRUE(testing::wait_until_listening(port_));
    // The browser's first request pays for the slow hash; later ones are known.
    ASSERT_EQ(authorised_call().status, 200);
  }

  RawReply authorised_call(const std::string& command = "get_bot_log") const {
    return testing::raw_exchange(port_, http_request("POST", "/api/" + command,
                                                     {{"Authorization", auth_}, {"Content-Type", "application/json"},
                                                      {"Connection", "close"}},
                                                     std::string("{}")));
  }

  testing::TempDir dir_;
  int port_ = testing::free_port();
  std::unique_ptr<ServerProcess> server_;
  const std::string auth_ = basic_auth("page", kPassword);
};

TEST_F(WebServerAttacks, OversizedRequestsAreRefusedWithoutGrowingTheProcess) {
  std::string ranges = "bytes=0-1";
  for (int i = 1; i < 2000; ++i) ranges += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
  std::string many_headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 10000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const std::string mebibyte(1 << 20, 'a');
  const std::string chunk = "100000\r\n" + mebibyte + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string repeated;  // streamed after `head` until `total` bytes or an answer
    std::uint64_t total;
    int status;
  };
  const Case cases[] = {
      {"300 MB header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", mebibyte, 300ull << 20, 431},
      {"10,000 headers", many_headers, "", 0, 431},
      {"1 GB chunked body",
       "POST /api/get_bot_log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       chunk, 1ull << 30, 413},
      {"1 GB announced body",
       "POST /api/get_bot_log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 1073741824\r\n\r\n",
       mebibyte, 1ull << 30, 413},
      {"2,000 ranges", http_request("GET", "/", {{"Range", ranges}}), "", 0, 431},
  };
  const long before = rss_kib(server_->pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    stream_until_answered(fd, c.head, c.repeated.empty() ? std::string(1, ' ') : c.repeated, c.total);
    ReplyReader reader(fd);
    EXPECT_EQ(reader.next().status, c.status);
    EXPECT_TRUE(reader.ends());
    ::close(fd);
  }
  EXPECT_LT(rss_kib(server_->pid()) - before, 16 * 1024);
  EXPECT_EQ(authorised_call().status, 200);
  EXPECT_EQ(server_->terminate(), 0);
}

TEST_F(WebServerAttacks, AThousandSlowConnectionsDelayNoOneAndAreCutOff) {
  const int kConnections = 1000;
  std::vector<int> held;
  for (int i = 0; i < kConnections; ++i) {
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    // A third stay silent, a third start a request and trickle it, a third ask once
    // without credentials and stay connected.
    if (i % 3 == 1) testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    if (i % 3 == 2) testing::send_all(fd, http_request("GET", "/"));
    // Paced, so that the backlog of 128 pending connections never overflows (the kernel
    // would drop the connection attempt and retry it only a second later).
    if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  auto opened = Clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int i = 1; i < kConnections; i += 3) ::send(held[static_cast<std::size_t>(i)], "x", 1, MSG_NOSIGNAL);
      for (int w = 0; w < 40 && !done; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Served beside them: a server that waited on any of them would answer only once it
  // cut them off, 10 s after they connected.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(authorised_call().status, 200);
  EXPECT_LT(Clock::now(), opened + std::chrono::seconds(10)) << "the calls waited for the slow connections";

  // Nothing of theirs is a whole request 10 s after they connected: all are closed.
  std::this_thread::sleep_until(opened + std::chrono::milliseconds(10500));
  int still_open = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    char buffer[4096];
    bool closed = false;
    for (;;) {
      ssize_t n = ::recv(held[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;  // a 401 or a refusal
      closed = n == 0 || errno == ECONNRESET;
      break;
    }
    still_open += closed ? 0 : 1;
  }
  done = true;
  trickle.join();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(still_open, 0);
  EXPECT_EQ(authorised_call().status, 200);
}

TEST_F(WebServerAttacks, AGuessingFloodTakesOneCoreAndSparesKnownCredentials) {
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> limited{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> guessers;
  const pid_t pid = server_->pid();
  auto cpu_before = cpu_time(pid);
  auto wall_before = Clock::now();
  for (int g = 0; g < 16; ++g) {
    guessers.emplace_back([&, g] {
      int fd = testing::connect_loopback(port_);
      ReplyReader reader(fd);
      for (int i = 0; !done; ++i) {
        std::string guess = basic_auth("page", "guess " + std::to_string(g) + " " + std::to_string(i));
        if (!testing::send_all(fd, http_request("POST", "/api/get_bot_log",
                                                {{"Authorization", guess}, {"Content-Type", "application/json"}},
                                                std::string("{}")))) {
          break;
        }
        RawReply reply = reader.next();
        if (reply.status == 401) {
          ++refused;
        } else if (reply.status == 429 && reply.header("Retry-After")) {
          ++limited;
        } else {
          ++unexpected;
          break;
        }
      }
      ::close(fd);
    });
  }
  // Known credentials never queue behind the hashes: calls made once the first guess
  // is refused are answered while later guesses still wait their turn.
  for (int i = 0; i < 6000 && refused == 0 && unexpected == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(refused, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(authorised_call().status, 200);
  EXPECT_LT(refused, 10) << "the calls waited for the guesses' hashes";
  for (int i = 0; i < 600 && limited == 0 && unexpected == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(limited, 0);
  // Closed to guesses, the server still knows them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(authorised_call().status, 200);
  // The right password under a header never seen waits like any guess.
  RawReply fresh = testing::raw_exchange(
      port_, http_request("GET", "/", {{"Authorization", basic_auth("new tab", kPassword)}, {"Connection", "close"}}));
  EXPECT_EQ(fresh.status, 429);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  for (std::thread& t : guessers) t.join();
  double cores = (cpu_time(pid) - cpu_before).count() /
                 std::chrono::duration<double>(Clock::now() - wall_before).count();

  // One I/O thread, or one hash at a time; the tenth of a core above is what the
  // clock ticks of /proc and the main thread's own work may add.
  EXPECT_LE(cores, 1.1);
  EXPECT_EQ(unexpected, 0);
  EXPECT_GE(refused, 10);
  EXPECT_LE(refused, 11);  // the tenth failure may find one more hash under way
  // One report line so far, with a count, and nothing of what was sent.
  std::string log = authorised_call().body;
  std::size_t first = log.find("failed password attempt");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("failed password attempt", first + 1), std::string::npos);
  EXPECT_EQ(log.find("guess"), std::string::npos);
}

/// Replies to requests sent as they are in one write: their statuses in order, then
/// whether the server ended the connection.
struct Framing {
  std::string name;
  std::string bytes;
  std::vector<int> statuses;
  bool ends;
  bool half_close = false;
};

TEST_F(WebServerAttacks, EveryRequestIsFramedOneWayOnly) {
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", auth_}};
  const std::vector<std::pair<std::string, std::string>> json_auth = {{"Authorization", auth_},
                                                                      {"Content-Type", "application/json"}};
  const std::string page = http_request("GET", "/", auth);
  const std::string page_close = http_request("GET", "/", {{"Authorization", auth_}, {"Connection", "close"}});
  const std::string command = http_request("POST", "/api/get_bot_log", json_auth, std::string("{}"));
  const std::string command_close =
      http_request("POST", "/api/get_bot_log",
                   {{"Authorization", auth_}, {"Content-Type", "application/json"}, {"Connection", "close"}},
                   std::string("{}"));
  auto with_length = [&](const std::string& lengths) {
    return "POST /api/get_bot_log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth_ +
           "\r\nContent-Type: application/json\r\n" + lengths + "\r\n{}";
  };
  const Framing cases[] = {
      {"close asked: nothing after it is read", page_close + command, {200}, true},
      {"pipelined requests answered in order", page + command + page_close, {200, 200, 200}, true},
      {"half-closed client", command, {200}, true, true},
      {"two different lengths", with_length("Content-Length: 2\r\nContent-Length: 3\r\n") + command, {400}, true},
      {"bad length", with_length("Content-Length: abc\r\n") + command, {400}, true},
      {"plus sign", with_length("Content-Length: +2\r\n") + command, {400}, true},
      {"negative length", with_length("Content-Length: -1\r\n") + command, {400}, true},
      {"length and chunks", with_length("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + command, {400}, true},
      {"unknown coding", with_length("Transfer-Encoding: gzip\r\n") + command, {400}, true},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\nAuthorization: " + auth_ + "\r\n\r\n" + command, {400}, true},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\nAuthorization: " + auth_ + "\r\n\r\n", {200}, true},
      {"a GET with a body", http_request("GET", "/", auth, std::string("{}")) + command, {200}, true},
      {"401 to a GET with a body", http_request("GET", "/", {}, std::string("GET / HTTP/1.1\r\n\r\n")), {401}, true},
      {"413 by length", with_length("Content-Length: 2000000\r\n") + command, {413}, true},
      {"413 by chunks",
       "POST /api/get_bot_log HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x100001, ' ') + "\r\n0\r\n\r\n" + command,
       {413},
       true},
      {"401 to a command, then the next request",
       http_request("POST", "/api/get_bot_log", {}, std::string("{}")) + command_close,
       {401, 200},
       true},
  };
  for (const Framing& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, c.bytes);
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    ReplyReader reader(fd);
    std::vector<int> statuses;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) statuses.push_back(reader.next().status);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(reader.ends(), c.ends);
    ::close(fd);
  }
  // The page, the command and the page again, each whole and in order.
  int fd = testing::connect_loopback(port_);
  testing::send_all(fd, page + command + page_close);
  ReplyReader reader(fd);
  EXPECT_EQ(reader.next().header("Content-Type"), "text/html");
  EXPECT_EQ(reader.next().header("Content-Type"), "application/json");
  EXPECT_EQ(reader.next().body, std::string(lookup_embedded_asset("index.html")->bytes));
  ::close(fd);
}

TEST_F(WebServerAttacks, RangeIsNeverApplied) {
  const std::string range = "bytes=0-3,5-9";
  RawReply refused = testing::raw_exchange(port_, http_request("GET", "/", {{"Range", range}}));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized");
  RawReply page = testing::raw_exchange(port_, http_request("GET", "/", {{"Authorization", auth_}, {"Range", range}}));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Range"), std::nullopt);
  EXPECT_EQ(page.body, std::string(lookup_embedded_asset("index.html")->bytes));
  RawReply log = testing::raw_exchange(
      port_, http_request("POST", "/api/get_bot_log",
                          {{"Authorization", auth_}, {"Content-Type", "application/json"}, {"Range", "bytes=0-5"}},
                          std::string("{}")));
  EXPECT_EQ(log.status, 200);
  EXPECT_TRUE(Json::parse(log.body, nullptr, false).is_array()) << log.body;
}

TEST_F(WebServerAttacks, ContinueOnlyAfterTheCredentialsPass) {
  struct Case {
    std::string authorization;
    std::vector<int> statuses;  // before the body is sent, then after
  };
  const Case cases[] = {
      {auth_, {100, 200}},
      {basic_auth("page", "wrong password!"), {401}},
      {"", {401}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                {"Expect", "100-continue"},
                                                                {"Content-Length", "2"}};
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    int fd = testing::connect_loopback(port_);
    testing::send_all(fd, http_request("POST", "/api/get_bot_log", headers));
    ReplyReader reader(fd);
    std::vector<int> statuses = {reader.next().status};
    if (statuses[0] == 100) {
      testing::send_all(fd, "{}");
      statuses.push_back(reader.next().status);
    }
    EXPECT_EQ(statuses, c.statuses);
    ::close(fd);
  }
}

}  // namespace
}  // namespace korvex
