/*
 * Runs a WebServer on a loopback port in a background thread, using a temp home whose password is
 * stored in SetUp, and drives it from several client threads. start() listens on a port picked by
 * the system and runs serve() on serving_. TearDown calls stop() and then joins, in that order.
 * Gate holds a dispatched command inside its body so later requests arrive while it runs. The
 * tests check that commands and page files queue behind a slow command, while idle keep-alive
 * connections and wrong-password hashing hold up no one. They also cover eviction beyond the
 * connection limit, a port clash logged by a second server, and stop() called from another thread
 * or before serve().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/api_dispatcher.hpp"
#include "shell/http_test_support.hpp"
#include "shell/web_password.hpp"
#include "shell/web_server.hpp"
#include "state/process_state.hpp"

namespace korvex {
namespace {

using testing::basic_auth;
using testing::http_request;
using testing::raw_exchange;

using testing::kPassword;

/// A command that stays in its body until the test lets it go.
class Gate {
 public:
  // Sets entered_ and notifies before blocking, so wait_until_entered can return. The wait's
  // predicate also covers an open() that came first.
  void wait_inside() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return opened_; });
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    // Setting opened_ under the lock means a waiter cannot miss the change between its check and
    // its wait.
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool opened_ = false;
};

class WebServerConcurrency : public ::testing::Test {
 protected:
  // The password is stored at the same path that ctx_ uses, so the server asks for kPassword.
  void SetUp() override { ASSERT_TRUE(store_web_password(dir_.path(), kPassword).ok()); }

  void start(WebServerOptions options = {}) {
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, and port() reads the one actually bound.
    options.port = 0;
    server_ = std::make_unique<WebServer>(ctx_, std::move(options));
    ASSERT_TRUE(server_->listen().ok());
    // serve() blocks, so it gets its own thread. listen() has already succeeded, so clients can
    // connect at once.
    serving_ = std::thread([this] { server_->serve(); });
  }

  void TearDown() override {
    // stop() must come first, or the join would wait on serve() forever.
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  std::string command(const std::string& name, const std::string& body = "{}") const {
    // "Connection: close" makes each exchange a single request on a fresh connection.
    return http_request("POST", "/api/" + name,
                        {{"Authorization", basic_auth("u", kPassword)}, {"Content-Type", "application/json"},
                         {"Connection", "close"}},
                        body);
  }
  std::string page() const {
    return http_request("GET", "/", {{"Authorization", basic_auth("u", kPassword)}, {"Connection", "close"}});
  }
  int port() const { return server_->port(); }

  testing::TempDir dir_;
  // Declared after dir_, so the directory exists when ctx_ is built.
  AppContext ctx_{dir_.path()};
  std::unique_ptr<WebServer> server_;
  std::thread serving_;
};

TEST_F(WebServerConcurrency, ASlowCommandHoldsBackLaterRequests) {
  Gate gate;
  WebServerOptions options;
  // Only "slow" waits in the gate. Every other name goes to the real dispatcher.
  options.dispatch = [&](AppContext& ctx, const std::string& name, const Json& args) -> Outcome<std::string> {
    if (name == "slow") {
      gate.wait_inside();
      return std::string("slow done");
    }
    return dispatch_api_command(ctx, name, args);
  };
  start(options);

  // The slow request runs on its own thread because raw_exchange blocks until the reply comes.
  std::thread slow([&] { EXPECT_EQ(raw_exchange(port(), command("slow")).body, "slow done"); });
  // Later requests are sent only once the slow command is inside the dispatcher.
  gate.wait_until_entered();

  // Both a page file and another command wait for the slow one.
  std::atomic<bool> opened{false};
  std::atomic<int> answered_while_held{0};
  std::vector<std::thread> later;
  for (const std::string& request : {page(), command("get_bot_log")}) {
    later.emplace_back([&, request] {
      EXPECT_EQ(raw_exchange(port(), request).status, 200);
      // A reply that came during the 300 ms before opened was set would mean the request was not
      // held back.
      if (!opened) ++answered_while_held;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  opened = true;
  gate.open();
  slow.join();
  for (std::thread& t : later) t.join();
  EXPECT_EQ(answered_while_held, 0);
}

TEST_F(WebServerConcurrency, AnIdleKeepAliveConnectionDoesNotBlockOthers) {
  start();
  int idle = testing::connect_loopback(port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(testing::send_all(idle, http_request("GET", "/", {{"Authorization", basic_auth("u", kPassword)}})));
  testing::RawReply first = testing::read_reply(idle);
  ASSERT_EQ(first.status, 200);
  // Any Connection header other than close means the connection stays open for more requests.
  EXPECT_NE(first.header("Connection"), "close");

  // The first connection stays open and silent; another client is still served.
  EXPECT_EQ(raw_exchange(port(), command("get_bot_log")).status, 200);
  // And the idle one can still be used.
  ASSERT_TRUE(testing::send_all(idle, http_request("GET", "/", {{"Authorization", basic_auth("u", kPassword)}})));
  EXPECT_EQ(testing::read_reply(idle).status, 200);
  ::close(idle);
}

TEST_F(WebServerConcurrency, ManyClientsAtOnceAllGetAnswers) {
  WebServerOptions options;
  // Shortens the pause given to limited answers, so the turned-away wrong guesses finish quickly.
  options.limited_pause = std::chrono::milliseconds(20);
  start(options);
  append_bot_log(ctx_, "hello");
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 5; ++i) {
        // Every other client guesses wrong; the others must not wait on its slow hash.
        std::string password = c % 2 == 0 ? kPassword : "wrong guess " + std::to_string(i);
        testing::RawReply reply = raw_exchange(
            port(), http_request("POST", "/api/get_bot_log",
                                 {{"Authorization", basic_auth("u" + std::to_string(c), password)},
                                  {"Content-Type", "application/json"}, {"Connection", "close"}},
                                 "{}"));
        // Wrong guesses beyond the tenth are turned away unchecked.
        bool expected = c % 2 == 0 ? reply.status == 200 : (reply.status == 401 || reply.status == 429);
        if (expected) ++ok;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // 8 clients × 5 requests = 40, and each must meet its expectation.
  EXPECT_EQ(ok, 40);
}

TEST_F(WebServerConcurrency, ConnectionsBeyondTheLimitPushOutTheOldestIdleOne) {
  WebServerOptions options;
  options.max_connections = 4;
  start(options);
  // Four connections hold their places, one of them half-way through a request.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(testing::connect_loopback(port()));
    ASSERT_GE(idle.back(), 0);
  }
  // idle[0] sends half a request. It is still among the oldest, so it is pushed out anyway.
  ASSERT_TRUE(testing::send_all(idle[0], "GET / HTTP/1.1\r\nHost: x\r\n"));
  // Two newcomers that stay connected: each is answered at once, and the two oldest
  // waiting ones are gone.
  std::vector<int> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(testing::connect_loopback(port()));
    ASSERT_TRUE(testing::send_all(newcomers.back(), http_request("GET", "/", {{"Authorization", basic_auth("u", kPassword)}})));
    EXPECT_EQ(testing::read_reply(newcomers.back()).status, 200);
  }
  for (int fd : newcomers) ::close(fd);
  std::vector<bool> open;
  for (int fd : idle) {
    char byte;
    // A non-blocking read that gets EAGAIN means the connection is still open with nothing to
    // read. End-of-file or another error means the server closed it.
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    open.push_back(n < 0 && errno == EAGAIN);
    ::close(fd);
  }
  EXPECT_EQ(open, (std::vector<bool>{false, false, true, true}));
}

TEST_F(WebServerConcurrency, ASecondServerOnTheSamePortLogsWhyItCannotStart) {
  start();
  testing::TempDir other_dir;
  AppContext other(other_dir.path());
  WebServerOptions options;
  options.host = "127.0.0.1";
  options.port = port();
  WebServer second(other, options);
  // When listen fails, run_web_server logs why and returns instead of serving.
  run_web_server(other, second);  // returns at once

  std::vector<std::string> log = get_bot_log(other).value();
  ASSERT_EQ(log.size(), 1u);
  // The first 11 characters of the log line are skipped and not checked.
  EXPECT_EQ(log[0].substr(11), "Web server failed to start: Address already in use");
  // The first one still answers.
  EXPECT_EQ(raw_exchange(port(), page()).status, 200);
}

TEST_F(WebServerConcurrency, StopEndsServingFromAnotherThread) {
  start();
  EXPECT_EQ(raw_exchange(port(), page()).status, 200);
  server_->stop();
  serving_.join();
  // After stop() the listening socket is gone, so a new connection fails.
  EXPECT_EQ(testing::connect_loopback(port()), -1);
  // Calling stop() a second time must be harmless.
  server_->stop();  // again: nothing happens
}

TEST(WebServerLifecycleConcurrency, StopBeforeServingMakesServeReturn) {
  testing::TempDir dir;
  AppContext ctx(dir.path());
  WebServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  WebServer server(ctx, options);
  ASSERT_TRUE(server.listen().ok());
  server.stop();
  // serve() returns at once because stop() came first, and after that listen() refuses to start
  // again.
  server.serve();
  EXPECT_FALSE(server.listen().ok());
}

}  // namespace
}  // namespace korvex
