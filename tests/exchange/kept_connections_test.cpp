// Connections that the HTTPS client keeps between requests, against the fake exchange
// in its keep-alive mode and a raw loopback server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "exchange/order_placer.hpp"
#include "fakes/fake_exchange.hpp"
#include "platform/https_client.hpp"
#include "raw_server.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

using std::chrono::milliseconds;

// A fake exchange that keeps each connection open after replying, so the client can reuse it.
FakeExchangeOptions keeping() {
  FakeExchangeOptions options;
  options.keep_alive = true;
  return options;
}

/// The reply the fake gives for `path`: a body that names the path.
FakeReply naming(const std::string& path) { return FakeReply::json(Json{{"for", path}}); }

// Each request the fake records carries the number of the connection it arrived on, which is what
// these tests compare.
struct KeptConnections : ::testing::Test {
  FakeExchange fake{keeping()};

  // Each call builds a new client, yet the tests see connections reused across calls, so kept
  // connections are not tied to one client object.
  Outcome<HttpReply> send(Venue venue, const std::string& path, const std::string& method = "GET",
                          milliseconds limit = milliseconds(5000), bool read_body = true) {
    HttpRequest request;
    request.method = method;
    request.url = fake.url(venue) + path;
    // With read_body false the reply body is left unread; the last case of
    // NoReplyOfAnEarlierRequestReachesALaterOne uses this.
    request.read_body = read_body;
    return HttpsClient::build(limit)->send(request);
  }

  /// The body of a successful reply, or the failure text.
  std::string body_of(const Outcome<HttpReply>& reply) { return reply.ok() ? reply->body : reply.error(); }

  /// The connection numbers of the recorded requests, in order.
  std::vector<int> connections() {
    // Gathers the connection number of each recorded request, in the order the fake recorded them.
    std::vector<int> out;
    for (const RecordedRequest& r : fake.requests()) out.push_back(r.connection);
    return out;
  }
};

// Two origins, interleaved as us, us, global, us, global: each origin's requests must share one
// connection, and the two connections must differ.
TEST_F(KeptConnections, ReadsOfOneOriginShareAConnectionAndOriginsNeverShare) {
  struct Step {
    Venue venue;
    const char* path;
  } steps[] = {{Venue::us, "/a"}, {Venue::us, "/b"}, {Venue::global, "/c"}, {Venue::us, "/d"}, {Venue::global, "/e"}};
  for (const Step& s : steps) fake.set_default(s.venue, s.path, naming(s.path));
  // The body check shows each reply answered its own request.
  for (const Step& s : steps) EXPECT_EQ(body_of(send(s.venue, s.path)), to_json_text(Json{{"for", s.path}}));

  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), std::size(steps));
  std::map<Venue, std::set<int>> by_venue;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // A connection opened to one port and reused for the other would land here.
    EXPECT_EQ(seen[i].venue, steps[i].venue) << steps[i].path;
    EXPECT_EQ(seen[i].path(), steps[i].path);
    by_venue[seen[i].venue].insert(seen[i].connection);
  }
  EXPECT_EQ(by_venue[Venue::us].size(), 1u);
  EXPECT_EQ(by_venue[Venue::global].size(), 1u);
  EXPECT_NE(*by_venue[Venue::us].begin(), *by_venue[Venue::global].begin());
}

// Each case first makes a GET, so a kept connection exists. It then sends the case's request and
// checks whether it used that same connection.
TEST_F(KeptConnections, OnlyReadsAndRequestsWithABodyUseAKeptConnection) {
  fake.set_default(Venue::us, "/read", naming("/read"));
  fake.set_default(Venue::us, "/change", naming("/change"));
  struct Case {
    const char* method;
    const char* body;
    bool kept;
  } cases[] = {
      {"GET", "", true}, {"POST", R"({"a":1})", true}, {"PUT", "x", true},
      {"POST", "", false}, {"DELETE", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with body \"" + c.body + "\"");
    fake.clear_requests();
    ASSERT_TRUE(send(Venue::us, "/read").ok());
    HttpRequest request;
    request.method = c.method;
    request.url = fake.url(Venue::us) + "/change";
    request.body = c.body;
    ASSERT_TRUE(HttpsClient::build(milliseconds(5000))->send(request).ok());
    std::vector<RecordedRequest> seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
    // The expected results show a body-less POST or DELETE taking a new connection, while GET and
    // any request with a body reuse the kept one.
    EXPECT_EQ(seen[0].connection == seen[1].connection, c.kept);
  }
}

TEST_F(KeptConnections, AnOrderCutOffOnTheWireIsAFailureAndNeverSentTwice) {
  TempDir dir;
  AppContext ctx(dir.path());
  fake.point(ctx);
  // The keys are saved first because place_order needs them to sign the order.
  ASSERT_TRUE(save_api_keys(ctx, fake.keys()).ok());
  // A read first leaves a kept connection to the order's origin, which the order takes;
  // the server cuts it once the order is in, before any reply.
  ASSERT_TRUE(send(Venue::us, "/api/v5/account/balance").ok());
  fake.enqueue(Venue::us, "/api/v5/trade/order", FakeReply::connection_reset());
  Outcome<std::string> order = place_order(ctx, "buy", "BTC-USDT", "10");
  ASSERT_FALSE(order.ok());
  // A reset after the order was written is reported as a failure and not sent again; exactly two
  // requests are recorded.
  EXPECT_EQ(order.error(),
            "Order request failed: The connection was lost before the reply, and the request was not sent again");
  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path(), "/api/v5/trade/order");
  // The same connection number shows the order went out on the connection the balance read left.
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  // On a connection of its own the same cut fails as it always did, and the next order goes.
  fake.enqueue(Venue::us, "/api/v5/trade/order", FakeReply::connection_reset());
  // No kept connection remains after the cut, so this order opens its own and fails with the plain
  // request-failed prefix.
  EXPECT_TRUE(place_order(ctx, "buy", "BTC-USDT", "10").error().starts_with("Order request failed: "));
  EXPECT_TRUE(place_order(ctx, "buy", "BTC-USDT", "10").ok());
  // Three order requests in all: the two cut ones and the one that went through, none repeated.
  EXPECT_EQ(fake.requests_to("/api/v5/trade/order").size(), 3u);
}

TEST_F(KeptConnections, AReadFindingItsKeptConnectionDeadGoesOutOnceMoreOnANewOne) {
  fake.set_default(Venue::us, "/p", naming("/p"));
  const std::string answer = to_json_text(Json{{"for", "/p"}});

  // The server ended the connection after its answer without saying so.
  FakeReply closing = naming("/p");
  // close_after makes the fake close once this reply is sent, with nothing in the reply saying so.
  closing.close_after = true;
  fake.enqueue(Venue::us, "/p", closing);
  ASSERT_EQ(body_of(send(Venue::us, "/p")), answer);
  // The second read finds the kept connection closed and opens a new one without failing.
  ASSERT_EQ(body_of(send(Venue::us, "/p")), answer);
  std::vector<int> used = connections();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_NE(used[0], used[1]);

  // The server cut the kept connection when the next request came: sent again, on a new one.
  fake.clear_requests();
  // The reset hits the read on the kept connection; the client sends it once more on a new
  // connection, and the fake records both attempts.
  fake.enqueue(Venue::us, "/p", FakeReply::connection_reset());
  EXPECT_EQ(body_of(send(Venue::us, "/p")), answer);
  used = connections();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_NE(used[0], used[1]);

  // Cut again on the new connection: a failure, as any reset is.
  fake.clear_requests();
  fake.enqueue(Venue::us, "/p", FakeReply::connection_reset());
  fake.enqueue(Venue::us, "/p", FakeReply::connection_reset());
  // Both the first attempt and its one retry are reset, so the read fails after two recorded
  // requests, with no third try.
  EXPECT_FALSE(send(Venue::us, "/p").ok());
  EXPECT_EQ(fake.requests().size(), 2u);
  // After that failure the next read succeeds on a fresh connection.
  EXPECT_EQ(body_of(send(Venue::us, "/p")), answer);
}

// Each case leaves something behind on the first request's connection. The second request must
// still get its own body, so such a connection must not be reused.
TEST_F(KeptConnections, NoReplyOfAnEarlierRequestReachesALaterOne) {
  const std::string stale_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n\"stale!!\"";
  struct Case {
    const char* what;
    FakeReply first;
    milliseconds limit;
    bool read_body;
    bool first_ok;
  } cases[] = {
      {"reply held past the time limit", FakeReply::delayed(milliseconds(1500), naming("/first")), milliseconds(200),
       true, false},
      {"body held past the time limit",
       [] {
         FakeReply r = naming("/first");
         // The head arrives at once but the body only after 1.5 s, beyond the 200 ms limit.
         r.body_delay = milliseconds(1500);
         return r;
       }(),
       milliseconds(200), true, false},
      {"body left unread",
       [] {
         FakeReply r = naming("/first");
         // The body is held 300 ms and never read: the request succeeds, but its bytes still
         // arrive on the connection afterwards.
         r.body_delay = milliseconds(300);
         return r;
       }(),
       milliseconds(5000), false, true},
      {"a second reply right behind the first",
       [&] {
         FakeReply r = naming("/first");
         // A complete second reply follows the first at once; if the connection were reused, it
         // would be taken as the answer to /second.
         r.trailing = stale_reply;
         return r;
       }(),
       milliseconds(5000), true, true},
  };
  fake.set_default(Venue::us, "/second", naming("/second"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.enqueue(Venue::us, "/first", c.first);
    EXPECT_EQ(send(Venue::us, "/first", "GET", c.limit, c.read_body).ok(), c.first_ok);
    EXPECT_EQ(body_of(send(Venue::us, "/second")), to_json_text(Json{{"for", "/second"}}));
  }
}

// An unrequested reply sits on the idle kept connection. The client must not read it as the next
// answer and must go to a second connection instead.
TEST(KeptConnectionsRaw, BytesArrivingOnAnIdleConnectionRetireIt) {
  RawServer server;
  std::promise<void> stale_sent;
  std::thread serving([&] {
    int first = server.accept_one(milliseconds(5000));
    if (first < 0 || !RawServer::read_head(first)) {
      stale_sent.set_value();
      return;
    }
    RawServer::send_text(first, raw_reply("first"));
    // Nobody asked for this one: it waits in the client's buffer of the kept connection.
    RawServer::send_text(first, raw_reply("stale"));
    stale_sent.set_value();
    // This second accept only sees a client if the client gave up the first connection.
    int second = server.accept_one(milliseconds(5000));
    if (second >= 0 && RawServer::read_head(second)) RawServer::send_text(second, raw_reply("fresh"));
    if (second >= 0) ::close(second);
    ::close(first);
  });
  // One client for both sends, so the second can reuse the first's connection.
  HttpsClient client = HttpsClient::build(milliseconds(5000)).value();
  HttpRequest request;
  request.url = server.url() + "/x";
  Outcome<HttpReply> one = client.send(request);
  // The second send starts only after the stale reply has been written, so those bytes are waiting
  // on the connection before any reuse.
  stale_sent.get_future().wait();
  Outcome<HttpReply> two = client.send(request);
  serving.join();
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->body, "first");
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->body, "fresh");
}

// Sockets the client keeps must carry FD_CLOEXEC, so programs started through exec do not inherit
// them.
TEST_F(KeptConnections, KeptSocketsAreNotHandedToStartedPrograms) {
  fake.set_default(Venue::us, "/p", naming("/p"));
  ASSERT_TRUE(send(Venue::us, "/p").ok());
  int kept = 0;
  // On Linux, /proc/self/fd lists this process's open descriptors, each entry named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Non-sockets and sockets without an IPv4 peer are passed over.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != fake.port(Venue::us)) continue;
    // Only the client's end has the fake's port as its peer.
    ++kept;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  // At least one kept socket must be found after the read, or the loop would have checked nothing.
  EXPECT_GE(kept, 1);
}

// Eight threads, each with its own client, send ten requests alternating between the two origins.
// The fake answers each with the target it saw, so a reply that crossed threads would be caught.
TEST(KeptConnectionsConcurrency, EachThreadKeepsItsOwnConnectionsAndGetsItsOwnReplies) {
  FakeExchangeOptions options = keeping();
  // Every answer names the request it answers.
  options.gate = [](const RecordedRequest& r) { return std::optional<FakeReply>(FakeReply::json(Json{{"for", r.target}})); };
  FakeExchange fake(options);
  const int threads = 8;
  const int calls = 10;
  std::vector<int> good(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      HttpsClient client = HttpsClient::build(milliseconds(10000)).value();
      for (int i = 0; i < calls; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        HttpRequest request;
        request.url = fake.url(i % 2 == 0 ? Venue::us : Venue::global) + target;
        Outcome<HttpReply> reply = client.send(request);
        // good[t] counts only replies whose body names this thread's exact target.
        if (reply.ok() && reply->body == to_json_text(Json{{"for", target}})) ++good[t];
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], calls) << "thread " << t;
  // One connection per thread and origin, never one between threads.
  std::map<int, std::set<std::string>> threads_on;
  // The first path segment, "/t3" for "/t3/7", names the thread, so grouping by connection shows
  // which threads used each one.
  for (const RecordedRequest& r : fake.requests()) threads_on[r.connection].insert(r.target.substr(0, r.target.find('/', 1)));
  // 8 threads times 2 origins is 16 connections, each reused by its thread for that thread's five
  // requests to one origin.
  EXPECT_EQ(threads_on.size(), static_cast<std::size_t>(threads * 2));
  for (const auto& [connection, users] : threads_on) EXPECT_EQ(users.size(), 1u) << "connection " << connection;
}

}  // namespace
}  // namespace korvex::testing
