// How the HTTP client frames requests and reads replies, against a loopback server that
// answers by hand.
#include "platform/https_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/endless_replies.hpp"
#include "raw_server.hpp"

namespace korvex::testing {
namespace {

using std::chrono::milliseconds;

/// Serves one connection: reads a request head, sends `reply` and closes. The head it
/// read comes back, empty when none came.
std::future<std::string> answer_once(RawServer& server, std::string reply) {
  // The server is captured by reference, so the future must be waited on before that server is
  // destroyed; the reply is moved into the task.
  return std::async(std::launch::async, [&server, reply = std::move(reply)] {
    // Waits five seconds for the client to connect; on timeout the negative fd yields an empty
    // head.
    int fd = server.accept_one(milliseconds(5000));
    if (fd < 0) return std::string();
    std::optional<std::string> head = RawServer::read_head(fd);
    // The reply goes out only after a full head was read, so a client that sent nothing gets
    // nothing back.
    if (head) RawServer::send_text(fd, reply);
    ::close(fd);
    return head.value_or("");
  });
}

// Every case must be refused while the request is checked, before any socket opens to the server
// it names.
TEST(HttpClient, RequestsThatCannotBeSentSafelyNeverLeave) {
  RawServer server;
  struct Case {
    const char* what;
    std::string url;
    std::string method;
    HttpHeaders headers;
    const char* error;
  } cases[] = {
      {"a header value with a line break", server.url() + "/x", "GET", {{"X-A", "1\r\nX-Injected: 2"}},
       "Request not sent: a header holds a control character"},
      {"a header name with a space", server.url() + "/x", "GET", {{"X A", "1"}},
       "Request not sent: a header holds a control character"},
      {"a header name with a colon", server.url() + "/x", "GET", {{"X:A", "1"}},
       "Request not sent: a header holds a control character"},
      {"a space in the target", server.url() + "/x HTTP/1.1\r\nX: y", "GET", {}, "Malformed URL"},
      {"a method that is not a token", server.url() + "/x", "GET /y", {}, "Request not sent: malformed method"},
      {"another protocol", "ftp://127.0.0.1/x", "GET", {}, "Unsupported protocol ftp: only http and https are spoken"},
      {"no host", "http:///x", "GET", {}, "Malformed URL"},
      {"credentials in the URL", "http://user:pw@127.0.0.1/x", "GET", {}, "Malformed URL"},
      {"a port out of range", "http://127.0.0.1:70000/x", "GET", {}, "Malformed URL"},
      {"no scheme", "127.0.0.1/x", "GET", {}, "Malformed URL"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    // A new client for each case, so nothing from one case's attempt carries into the next.
    Outcome<HttpReply> reply = HttpsClient::build(milliseconds(2000))->send(request);
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;
  }
  // Nothing may have connected: accept_one gives -1 when no client arrives within 50 ms.
  EXPECT_EQ(server.accept_one(milliseconds(50)), -1) << "a connection was opened";
}

// The expected heads fix the order: Host with the port, Accept, then the caller's headers in their
// given order, an empty value keeping ": ". Content-Length appears for the empty POST, even at 0,
// and not for GET or DELETE without a body.
TEST(HttpClient, TheRequestCarriesHostAcceptTheCallersHeadersAndTheBodyLength) {
  struct Case {
    const char* what;
    std::string method;
    std::string body;
    HttpHeaders headers;
    std::string expected_after_target;  // the head from " HTTP/1.1" on
  } cases[] = {
      {"a GET", "GET", "", {{"B", "2"}, {"A", ""}},
       " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: */*\r\nB: 2\r\nA: \r\n\r\n"},
      {"an empty POST", "POST", "", {}, " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
      {"a DELETE without body", "DELETE", "", {}, " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: */*\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawServer server;
    std::future<std::string> head = answer_once(server, raw_reply("ok"));
    HttpRequest request;
    request.method = c.method;
    // The fragment never goes on the wire: the target sent is "/p?q=1".
    request.url = server.url() + "/p?q=1#fragment";
    request.headers = c.headers;
    request.body = c.body;
    Outcome<HttpReply> reply = HttpsClient::build(milliseconds(5000))->send(request);
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error();
    std::string expected = c.method + " /p?q=1" + c.expected_after_target;
    // The port is the text after the last colon of the server's URL; it replaces the six
    // characters of "{port}" in the expected head.
    const std::string port = server.url().substr(server.url().rfind(':') + 1);
    expected.replace(expected.find("{port}"), 6, port);
    EXPECT_EQ(head.get(), expected) << c.what;
  }
}

// The cases show 1xx replies skipped until the final status, and chunk extensions and trailers
// left out of the body. They show a body read to the close when no length is given, repeated
// headers kept in order with surrounding spaces trimmed, and a 503 returned as a reply.
// Conflicting or non-numeric lengths, a short body, a non-HTTP line or an empty stream are
// failures.
TEST(HttpClient, RepliesAreReadAsServersFrameThem) {
  struct Case {
    const char* what;
    std::string wire;
    bool ok;
    long status;
    std::string body;  // or the start of the failure text
    HttpHeaders headers;
  } cases[] = {
      {"interim replies before the real one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       true, 201, "ok", {{"Content-Length", "2"}}},
      {"a chunked body with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\nT: 1\r\n\r\n", true, 200,
       "Wikipedia", {{"Transfer-Encoding", "chunked"}}},
      {"a body that ends with the connection", "HTTP/1.0 200 OK\r\nA: 1\r\nA:  2 \r\n\r\nto the end", true, 200,
       "to the end", {{"A", "1"}, {"A", "2"}}},
      {"an error status is a reply", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", true, 503,
       "busy", {{"Content-Length", "4"}}},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, 0,
       "Malformed reply from the server: ", {}},
      {"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false, 0,
       "Malformed reply from the server: ", {}},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0,
       "Malformed reply from the server: ", {}},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", false, 0, "Malformed reply from the server: ", {}},
      {"nothing at all", "", false, 0, "The server closed the connection without a reply", {}},
  };
  for (const Case& c : cases) {
    RawServer server;
    std::future<std::string> head = answer_once(server, c.wire);
    HttpRequest request;
    request.url = server.url() + "/r";
    Outcome<HttpReply> reply = HttpsClient::build(milliseconds(5000))->send(request);
    // The server thread must finish before this iteration's server goes out of scope.
    head.wait();
    ASSERT_EQ(reply.ok(), c.ok) << c.what << ": " << (reply.ok() ? reply->body : reply.error());
    if (c.ok) {
      EXPECT_EQ(reply->status, c.status) << c.what;
      EXPECT_EQ(reply->body, c.body) << c.what;
      EXPECT_EQ(reply->headers, c.headers) << c.what;
    } else {
      // For failures the body field holds only the expected start of the error text.
      EXPECT_TRUE(reply.error().starts_with(c.body)) << c.what << ": " << reply.error();
    }
  }
}

TEST(HttpClient, RepliesThatNeverEndStopAtTheirBounds) {
  // Each endless reply carries the limit and scope the client is built with, and the exact failure
  // text expected once that bound is hit.
  for (const EndlessReply& c : endless_replies(milliseconds(300))) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(serve_endlessly(c));
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/r";
    Outcome<HttpReply> reply = HttpsClient::build(c.limit, c.scope)->send(request);
    ASSERT_FALSE(reply.ok()) << "status " << reply->status;
    EXPECT_EQ(reply.error(), c.failure);
  }
}

TEST(HttpClient, APortThatRefusesIsNamedInTheFailure) {
  HttpRequest request;
  int port = 0;
  {
    // The server closes at the end of this block, so its port is free and nothing listens on it
    // when the request goes out.
    RawServer closed;  // a port that was just free
    port = std::stoi(closed.url().substr(closed.url().rfind(':') + 1));
  }
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Outcome<HttpReply> refused = HttpsClient::build(milliseconds(5000))->send(request);
  ASSERT_FALSE(refused.ok());
  // The failure names host and port together with the system's reason.
  EXPECT_EQ(refused.error(), "Failed to connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace korvex::testing
