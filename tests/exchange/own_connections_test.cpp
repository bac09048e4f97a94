// Every request goes out on a connection of its own, against the fake exchange in its
// keep-alive mode: a server that would carry any number of requests on one connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "exchange/market_data.hpp"
#include "exchange/order_placer.hpp"
#include "fakes/fake_exchange.hpp"
#include "platform/https_client.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

using std::chrono::milliseconds;

// Keep-alive lets the fake carry more requests on one open connection, so any reuse by the client
// would show up below as a shared connection id.
FakeExchangeOptions keeping() {
  FakeExchangeOptions options;
  options.keep_alive = true;
  return options;
}

/// The reply the fake gives for `path`: a body that names the path.
FakeReply naming(const std::string& path) { return FakeReply::json(Json{{"for", path}}); }

/// This process's open sockets whose peer is `port` on loopback: the client's ends of
/// connections to a fake listening there.
int sockets_to(int port) {
  // Walks /proc/self/fd, where each entry name is a descriptor number; the iterator's own
  // directory descriptor is listed too but fails the socket check.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Entries that are not sockets, or that closed between the listing and fstat, are skipped.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Sockets with no peer, or with a peer that is not IPv4, have no port to compare and are
    // skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port) ++found;
  }
  return found;
}

struct OwnConnections : ::testing::Test {
  FakeExchange fake{keeping()};

  // Sends one request through the platform client directly, skipping the exchange layer; the
  // defaults make it a GET with no body, a 5 s limit and the reply body read.
  Outcome<HttpReply> send(Venue venue, const std::string& path, const std::string& method = "GET",
                          const std::string& body = "", milliseconds limit = milliseconds(5000),
                          bool read_body = true) {
    HttpRequest request;
    request.method = method;
    request.url = fake.url(venue) + path;
    request.body = body;
    request.read_body = read_body;
    // A client is built for each send, so nothing from an earlier send is held in this fixture;
    // any sharing would have to come from the client itself.
    return HttpsClient::build(limit)->send(request);
  }

  /// The body of a successful reply, or the failure text.
  static std::string body_of(const Outcome<HttpReply>& reply) { return reply.ok() ? reply->body : reply.error(); }
};

TEST_F(OwnConnections, EveryRequestOpensAConnectionAndEndsItWhenTheCallReturns) {
  struct Step {
    Venue venue;
    const char* method;
    const char* body;
  } steps[] = {
      {Venue::us, "GET", ""},       {Venue::us, "GET", ""},    {Venue::global, "GET", ""},
      {Venue::us, "POST", R"({"a":1})"}, {Venue::us, "POST", R"({"a":1})"}, {Venue::us, "PUT", "x"},
      {Venue::us, "POST", ""},      {Venue::us, "DELETE", ""}, {Venue::global, "GET", ""},
  };
  fake.set_default(Venue::us, "/p", naming("/p"));
  fake.set_default(Venue::global, "/p", naming("/p"));
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " with body \"" + s.body + "\"");
    EXPECT_EQ(body_of(send(s.venue, "/p", s.method, s.body)), to_json_text(Json{{"for", "/p"}}));
    // Zero right after the call returns means the client has already closed its end, even though
    // the fake would have kept the connection open.
    EXPECT_EQ(sockets_to(fake.port(s.venue)), 0);
  }
  std::vector<RecordedRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), std::size(steps));
  std::set<int> connections;
  // The fake records requests in arrival order, so index i matches step i; the empty POST body and
  // the repeated identical POSTs arrive as given.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, steps[i].method);
    EXPECT_EQ(seen[i].body, steps[i].body);
    connections.insert(seen[i].connection);
  }
  // Nine steps, nine distinct connection ids and nine accepts: no two requests shared a
  // connection.
  EXPECT_EQ(connections.size(), std::size(steps));
  EXPECT_EQ(fake.accepted_connections(), static_cast<int>(std::size(steps)));
}

TEST_F(OwnConnections, ARequestCutOffBeforeItsReplyFailsAndIsNeverSentAgain) {
  TempDir dir;
  AppContext ctx(dir.path());
  fake.point(ctx);
  ASSERT_TRUE(save_api_keys(ctx, fake.keys()).ok());
  // Accepted without an order id: no fill watcher asks anything afterwards.
  fake.set_default(Venue::us, "/api/v5/trade/order",
                   FakeReply::okx(Json::array({Json{{"clOrdId", ""}, {"sCode", "0"}, {"sMsg", ""}}})));
  struct Case {
    const char* what;
    Venue venue;
    const char* path;
    std::function<Outcome<std::string>()> call;
    const char* failure;
  } cases[] = {
      {"a read", Venue::global, "/api/v5/market/tickers", [&] { return get_tickers(ctx); },
       "HTTP request failed: Connection lost before the reply: Connection reset by peer"},
      {"an order", Venue::us, "/api/v5/trade/order", [&] { return place_order(ctx, "buy", "BTC-USDT", "10"); },
       "Order request failed: Connection lost before the reply: Connection reset by peer — the order may have gone "
       "through; check the exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so the counts below cover only this case's requests.
    fake.clear_requests();
    // The reset answers one request only; later requests to the path get the default reply set
    // above.
    fake.enqueue(c.venue, c.path, FakeReply::connection_reset());
    Outcome<std::string> cut = c.call();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), c.failure);
    // One recorded request shows the client did not send it again after the reset; for an order
    // that would risk a second order, which is why its failure text tells the user to check.
    EXPECT_EQ(fake.requests_to(c.path).size(), 1u);
    // The next call is a call of its own, on a connection of its own.
    EXPECT_TRUE(c.call().ok());
    std::vector<RecordedRequest> seen = fake.requests_to(c.path);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].connection, seen[1].connection);
  }
}

TEST_F(OwnConnections, NoReplyOfAnEarlierRequestReachesALaterOne) {
  // Content-Length 9 matches the body, two quotes around seven characters; sent right after the
  // first reply, a client that reused the connection would read it as the answer to the next
  // request.
  const std::string stale_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n\"stale!!\"";
  struct Case {
    const char* what;
    FakeReply first;
    // limit and read_body apply to the first request only; first_ok says whether that request
    // should succeed: the two held cases outlast the 200 ms limit and fail, the other two succeed.
    milliseconds limit;
    bool read_body;
    bool first_ok;
  } cases[] = {
      {"reply held past the time limit", FakeReply::delayed(milliseconds(1500), naming("/first")), milliseconds(200),
       true, false},
      {"body held past the time limit",
       [] {
         FakeReply r = naming("/first");
         r.body_delay = milliseconds(1500);
         return r;
       }(),
       milliseconds(200), true, false},
      {"body left unread",
       [] {
         FakeReply r = naming("/first");
         // The body is held back 300 ms while the client does not read it, so the call returns
         // with the body still on its way.
         r.body_delay = milliseconds(300);
         return r;
       }(),
       milliseconds(5000), false, true},
      {"a second reply right behind the first",
       [&] {
         FakeReply r = naming("/first");
         r.trailing = stale_reply;
         return r;
       }(),
       milliseconds(5000), true, true},
  };
  fake.set_default(Venue::us, "/second", naming("/second"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.enqueue(Venue::us, "/first", c.first);
    EXPECT_EQ(send(Venue::us, "/first", "GET", "", c.limit, c.read_body).ok(), c.first_ok);
    // Whatever the first request left on its connection, the second must get its own body.
    EXPECT_EQ(body_of(send(Venue::us, "/second")), to_json_text(Json{{"for", "/second"}}));
  }
}

}  // namespace
}  // namespace korvex::testing
