// HTTPS against loopback TLS fronts with certificates of our own making, and proxies
// taken from the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/connect_proxy.hpp"
#include "fakes/endless_replies.hpp"
#include "fakes/fake_exchange.hpp"
#include "fakes/socks_proxy.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/https_client.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

/// One CA for the whole program, trusted through SSL_CERT_FILE before any test runs:
/// the client may load its trust store once, at the first https request of the process.
/// Certificates that must not be trusted come from a second CA.
class TrustedCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* value = std::getenv("SSL_CERT_FILE")) saved_ = value;
    dir_ = std::make_unique<TempDir>();
    ca_ = std::make_unique<TestCa>("trusted", dir_->path());
    setenv("SSL_CERT_FILE", ca_->cert_file().c_str(), 1);
  }
  void TearDown() override {
    saved_ ? setenv("SSL_CERT_FILE", saved_->c_str(), 1) : unsetenv("SSL_CERT_FILE");
    ca_.reset();
    dir_.reset();
  }
  TestCa& ca() { return *ca_; }

 private:
  std::optional<std::string> saved_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestCa> ca_;
};

TrustedCaEnvironment* const trusted_ca_environment =
    static_cast<TrustedCaEnvironment*>(::testing::AddGlobalTestEnvironment(new TrustedCaEnvironment));

/// Every proxy variable unset for the value's life, each restored after.
class ProxyVariablesCleared {
 public:
  ProxyVariablesCleared() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ProxyVariablesCleared() {
    for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  ProxyVariablesCleared(const ProxyVariablesCleared&) = delete;
  ProxyVariablesCleared& operator=(const ProxyVariablesCleared&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// The fake's answer to every request: a body naming the request's path.
FakeExchangeOptions naming_paths(bool keep_alive) {
  FakeExchangeOptions options;
  options.keep_alive = keep_alive;
  options.gate = [](const RecordedRequest& r) { return std::optional<FakeReply>(FakeReply::json(Json{{"path", r.path()}})); };
  return options;
}

std::string body_naming(const std::string& path) { return to_json_text(Json{{"path", path}}); }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

/// Names the tunnelled fronts answer for; a made-up name proves the proxy was asked.
const LeafClaims kEveryLoopbackName{
    .alt_names = {"DNS:localhost", "DNS:exchange.invalid", "DNS:a.example.invalid", "IP:127.0.0.1"}};

struct TlsAndProxy : ::testing::Test {
  ProxyVariablesCleared cleared;
  FakeExchange fake{naming_paths(false)};
  TestCa& ca = trusted_ca_environment->ca();

  static Outcome<HttpReply> get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return HttpsClient::build(milliseconds(5000))->send(request);
  }

  /// The body of a successful reply, or the failure text.
  static std::string body_of(const Outcome<HttpReply>& reply) { return reply.ok() ? reply->body : reply.error(); }
};

TEST_F(TlsAndProxy, CertificatesAreCheckedAgainstTheTrustedCaAndTheHostName) {
  TempDir stranger_dir;
  TestCa stranger("stranger", stranger_dir.path());
  struct Case {
    const char* what;
    TestCa* issuer;
    LeafClaims leaf;
    const char* host;
    bool ok;
    const char* server_name;  // the SNI expected on success; nullptr: not checked
  } cases[] = {
      {"IP SAN for an IP literal", &ca, {}, "127.0.0.1", true, ""},
      {"DNS SAN for a name", &ca, {}, "localhost", true, "localhost"},
      {"the name in other letter case", &ca, {}, "LocalHost", true, nullptr},
      {"only a DNS SAN for an IP literal", &ca, {.alt_names = {"DNS:localhost"}}, "127.0.0.1", false, nullptr},
      {"the IP written as a DNS SAN", &ca, {.alt_names = {"DNS:127.0.0.1"}}, "127.0.0.1", false, nullptr},
      {"only an IP SAN for a name", &ca, {.alt_names = {"IP:127.0.0.1"}}, "localhost", false, nullptr},
      {"another name", &ca, {.alt_names = {"DNS:exchange.invalid"}}, "localhost", false, nullptr},
      {"another IP", &ca, {.alt_names = {"IP:127.0.0.2"}}, "127.0.0.1", false, nullptr},
      {"an issuer nobody trusts", &stranger, {}, "127.0.0.1", false, nullptr},
      {"expired", &ca, {.not_before = hours(-48), .not_after = hours(-24)}, "127.0.0.1", false, nullptr},
      {"not yet valid", &ca, {.not_before = hours(24), .not_after = hours(48)}, "127.0.0.1", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    TlsFront front(c.issuer->issue(c.leaf), fake.port(Venue::us));
    Outcome<HttpReply> reply = get(front.url(c.host) + "/p");
    if (c.ok) {
      if (!reply.ok()) {
        ADD_FAILURE() << reply.error();
        continue;
      }
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, body_naming("/p"));
      EXPECT_EQ(front.handshakes(), 1);
      if (c.server_name) {
        EXPECT_EQ(front.server_names(), std::vector<std::string>{c.server_name});
      }
    } else {
      if (reply.ok()) {
        ADD_FAILURE() << "status " << reply->status;
        continue;
      }
      EXPECT_NE(lowered(reply.error()).find("certificate"), std::string::npos) << reply.error();
      EXPECT_TRUE(fake.requests().empty());
    }
  }
}

TEST_F(TlsAndProxy, TwoReadsOfOneOriginOpenTwoTlsConnections) {
  // The server would keep the connection; the client ends it with each call.
  FakeExchange keeping{naming_paths(true)};
  TlsFront front(ca.issue({}), keeping.port(Venue::us));
  EXPECT_EQ(body_of(get(front.url() + "/a")), body_naming("/a"));
  EXPECT_EQ(body_of(get(front.url() + "/b")), body_naming("/b"));
  EXPECT_EQ(front.accepted(), 2);
  EXPECT_EQ(front.handshakes(), 2);
  std::vector<RecordedRequest> seen = keeping.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(TlsAndProxy, RepliesThatNeverEndStopAtTheirBoundsOverTlsToo) {
  const CertFiles identity = ca.issue({});
  for (const EndlessReply& c : endless_replies(milliseconds(300))) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(serve_endlessly(c));
    TlsFront front(identity, server.port());
    HttpRequest request;
    request.url = front.url() + "/r";
    Outcome<HttpReply> reply = HttpsClient::build(c.limit, c.scope)->send(request);
    ASSERT_FALSE(reply.ok()) << "status " << reply->status;
    EXPECT_EQ(reply.error(), c.failure);
  }
}

TEST_F(TlsAndProxy, HttpsThroughAProxyIsTunnelledWithConnect) {
  const CertFiles identity = ca.issue(kEveryLoopbackName);
  struct Case {
    const char* host;
    const char* server_name;
  } cases[] = {{"127.0.0.1", ""}, {"exchange.invalid", "exchange.invalid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    fake.clear_requests();
    TlsFront front(identity, fake.port(Venue::us));
    ConnectProxy proxy;
    setenv("https_proxy", proxy.url().c_str(), 1);
    EXPECT_EQ(body_of(get(front.url(c.host) + "/p")), body_naming("/p"));

    std::vector<ProxiedRequest> asked = proxy.requests();
    ASSERT_EQ(asked.size(), 1u);
    const std::string authority = c.host + (":" + std::to_string(front.port()));
    EXPECT_EQ(asked[0].request_line, "CONNECT " + authority + " HTTP/1.1");
    EXPECT_EQ(asked[0].header("Host"), authority);
    EXPECT_EQ(asked[0].header("Proxy-Authorization"), std::nullopt);
    // Inside the tunnel the request is the origin's own: origin form, end-to-end TLS.
    std::vector<RecordedRequest> seen = fake.requests();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.empty() ? "" : seen[0].target, "/p");
    EXPECT_EQ(front.handshakes(), 1);
    EXPECT_EQ(front.server_names(), std::vector<std::string>{c.server_name});
  }
}

TEST_F(TlsAndProxy, ProxyCredentialsGoToTheProxyOnlyAndNeverIntoAFailure) {
  TlsFront front(ca.issue({}), fake.port(Venue::us));
  for (bool https : {true, false}) {
    SCOPED_TRACE(https ? "https, on the CONNECT" : "http, on the request");
    ProxyVariablesCleared before_each;
    ConnectProxy proxy;
    setenv(https ? "https_proxy" : "http_proxy", ("http://trader:s3cret-pw@" + proxy.address()).c_str(), 1);
    const std::string url = (https ? front.url() : fake.url(Venue::us)) + "/p";
    fake.clear_requests();
    EXPECT_EQ(body_of(get(url)), body_naming("/p"));
    ASSERT_EQ(proxy.requests().size(), 1u);
    // printf 'trader:s3cret-pw' | base64
    EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic dHJhZGVyOnMzY3JldC1wdw==");
    // Through a tunnel the origin sees the request, and no proxy credentials in it.
    std::vector<RecordedRequest> seen = fake.requests();
    EXPECT_EQ(seen.size(), 1u);
    if (https) {
      for (const RecordedRequest& r : seen) EXPECT_EQ(r.header("Proxy-Authorization"), std::nullopt);
    }

    for (int status : {407, 403, 502}) {
      SCOPED_TRACE(status);
      proxy.refuse(status);
      fake.clear_requests();
      Outcome<HttpReply> reply = get(url);
      if (https) {
        EXPECT_FALSE(reply.ok()) << "status " << reply->status;
        EXPECT_TRUE(fake.requests().empty());
      } else {
        // A plain request's answer is the proxy's, whatever its status.
        EXPECT_EQ(reply.ok() ? reply->status : 0, status) << reply.error();
      }
      const std::string text = reply.ok() ? reply->body : reply.error();
      EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
      EXPECT_EQ(text.find("dHJhZGVyOnMzY3JldC1wdw"), std::string::npos) << text;
    }
  }
}

TEST_F(TlsAndProxy, ProxyVariablesAndNoProxyEntriesPickTheRoute) {
  TlsFront front(ca.issue(kEveryLoopbackName), fake.port(Venue::us));
  const std::string dead = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  struct Case {
    const char* what;
    bool https;
    const char* host;
    // Values: "{proxy}" the proxy's URL, "{bare}" its host:port alone, "{dead}" a port
    // nothing listens on; anything else as it is.
    std::vector<std::pair<const char*, const char*>> variables;
    bool proxied;
  } cases[] = {
      {"http_proxy for http", false, "127.0.0.1", {{"http_proxy", "{proxy}"}}, true},
      {"HTTP_PROXY is ignored", false, "127.0.0.1", {{"HTTP_PROXY", "{proxy}"}}, false},
      {"https_proxy is not for http", false, "127.0.0.1", {{"https_proxy", "{proxy}"}}, false},
      {"all_proxy for http", false, "127.0.0.1", {{"all_proxy", "{proxy}"}}, true},
      {"ALL_PROXY for http", false, "127.0.0.1", {{"ALL_PROXY", "{proxy}"}}, true},
      {"http_proxy before all_proxy", false, "127.0.0.1", {{"http_proxy", "{proxy}"}, {"all_proxy", "{dead}"}}, true},
      {"no scheme is http, for http", false, "127.0.0.1", {{"http_proxy", "{bare}"}}, true},
      {"https_proxy for https", true, "127.0.0.1", {{"https_proxy", "{proxy}"}}, true},
      {"HTTPS_PROXY for https", true, "127.0.0.1", {{"HTTPS_PROXY", "{proxy}"}}, true},
      {"http_proxy is not for https", true, "127.0.0.1", {{"http_proxy", "{proxy}"}}, false},
      {"all_proxy for https", true, "127.0.0.1", {{"all_proxy", "{proxy}"}}, true},
      {"https_proxy before ALL_PROXY", true, "127.0.0.1", {{"https_proxy", "{proxy}"}, {"ALL_PROXY", "{dead}"}}, true},
      {"no scheme is http, for https", true, "127.0.0.1", {{"https_proxy", "{bare}"}}, true},
      {"no_proxy *", false, "127.0.0.1", {{"http_proxy", "{proxy}"}, {"no_proxy", "*"}}, false},
      {"NO_PROXY *", true, "127.0.0.1", {{"https_proxy", "{proxy}"}, {"NO_PROXY", "*"}}, false},
      {"the IP in a list with spaces", true, "127.0.0.1",
       {{"https_proxy", "{proxy}"}, {"no_proxy", "example.invalid , 127.0.0.1"}}, false},
      {"another IP", true, "127.0.0.1", {{"https_proxy", "{proxy}"}, {"no_proxy", "127.0.0.2"}}, true},
      {"a CIDR range holding the IP", false, "127.0.0.1", {{"http_proxy", "{proxy}"}, {"no_proxy", "127.0.0.0/8"}},
       false},
      {"a CIDR range without it", false, "127.0.0.1", {{"http_proxy", "{proxy}"}, {"no_proxy", "10.0.0.0/8"}}, true},
      {"a name in other letter case", true, "localhost", {{"https_proxy", "{proxy}"}, {"no_proxy", "LOCALHOST"}},
       false},
      // Unresolvable names: only the proxy can tell whether it was asked.
      {"a domain covers its subdomains", false, "a.example.invalid",
       {{"http_proxy", "{proxy}"}, {"no_proxy", "example.invalid"}}, false},
      {"so does a domain with a leading dot", true, "a.example.invalid",
       {{"https_proxy", "{proxy}"}, {"no_proxy", ".example.invalid"}}, false},
      {"a suffix counts only at a dot", true, "a.example.invalid",
       {{"https_proxy", "{proxy}"}, {"no_proxy", "ample.invalid"}}, true},
      {"a subdomain does not cover its parent", false, "example.invalid",
       {{"http_proxy", "{proxy}"}, {"no_proxy", "a.example.invalid"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyVariablesCleared before_each;
    ConnectProxy proxy;
    fake.clear_requests();
    for (const auto& [name, value] : c.variables) {
      std::string v = value;
      if (v == "{proxy}") v = proxy.url();
      if (v == "{bare}") v = proxy.address();
      if (v == "{dead}") v = dead;
      setenv(name, v.c_str(), 1);
    }
    const std::string authority = c.host + (":" + std::to_string(c.https ? front.port() : fake.port(Venue::us)));
    const std::string url = (c.https ? "https://" : "http://") + authority + "/p";
    Outcome<HttpReply> reply = get(url);

    std::vector<ProxiedRequest> asked = proxy.requests();
    if (c.proxied) {
      EXPECT_EQ(body_of(reply), body_naming("/p"));
      EXPECT_EQ(asked.size(), 1u);
      if (!asked.empty()) {
        EXPECT_EQ(asked[0].request_line, c.https ? "CONNECT " + authority + " HTTP/1.1" : "GET " + url + " HTTP/1.1");
      }
    } else {
      EXPECT_TRUE(asked.empty()) << asked.front().request_line;
      if (!std::string_view(c.host).ends_with(".invalid")) {
        EXPECT_EQ(body_of(reply), body_naming("/p"));
        std::vector<RecordedRequest> seen = fake.requests();
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.empty() ? "" : seen[0].target, "/p");
      }
    }
  }
}

TEST_F(TlsAndProxy, SocksProxiesCarryPlainAndTlsRequests) {
  TlsFront front(ca.issue(kEveryLoopbackName), fake.port(Venue::us));
  struct Case {
    const char* scheme;
    const char* host;
    bool tls;
    std::vector<std::string> sent;  // what the proxy may have been asked for: a name or an address
  } cases[] = {
      {"socks5h", "exchange.invalid", false, {"exchange.invalid"}},
      {"socks5h", "exchange.invalid", true, {"exchange.invalid"}},
      {"socks5h", "127.0.0.1", true, {"127.0.0.1"}},
      {"socks5", "localhost", false, {"127.0.0.1", "::1"}},
      {"socks5", "localhost", true, {"127.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.tls ? " https " : " http ") + c.host);
    fake.clear_requests();
    SocksProxy proxy;
    setenv(c.tls ? "https_proxy" : "http_proxy",
           (std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    const int port = c.tls ? front.port() : fake.port(Venue::us);
    const std::string url = std::string(c.tls ? "https://" : "http://") + c.host + ":" + std::to_string(port) + "/p";
    EXPECT_EQ(body_of(get(url)), body_naming("/p"));
    std::vector<SocksProxy::Asked> asked = proxy.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(std::find(c.sent.begin(), c.sent.end(), asked[0].host), c.sent.end()) << asked[0].host;
    EXPECT_EQ(asked[0].address_type == 3, c.sent.size() == 1 && c.sent[0] == "exchange.invalid");
    EXPECT_EQ(asked[0].port, port);
    // Through SOCKS the origin sees its own request, in origin form.
    std::vector<RecordedRequest> seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/p");
  }
}

TEST_F(TlsAndProxy, ASocksLoginIsSentAndARefusalNeverShowsThePassword) {
  SocksProxy proxy(std::make_pair(std::string("trader"), std::string("s3cret pw")));
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string url = fake.url(Venue::us) + "/p";
  struct Case {
    std::string proxy_url;
    bool ok;
  } cases[] = {
      {"socks5h://trader:s3cret%20pw@" + at, true},
      {"socks5h://trader:wrong-s3cret@" + at, false},
      {"socks5h://" + at, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy_url);
    setenv("http_proxy", c.proxy_url.c_str(), 1);
    Outcome<HttpReply> reply = get(url);
    ASSERT_EQ(reply.ok(), c.ok) << body_of(reply);
    if (!c.ok) {
      EXPECT_TRUE(reply.error().starts_with("The SOCKS proxy 127.0.0.1 gave no connection to 127.0.0.1 port "))
          << reply.error();
      EXPECT_EQ(reply.error().find("s3cret"), std::string::npos) << reply.error();
    }
  }
  std::vector<SocksProxy::Asked> asked = proxy.asked();
  ASSERT_EQ(asked.size(), 2u);  // the third offered no login, which the proxy refused at once
  EXPECT_EQ(asked[0].login, std::make_pair(std::string("trader"), std::string("s3cret pw")));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(TlsAndProxy, AProxyOfAnotherSchemeFailsTheRequestAndNeverGoesDirect) {
  TlsFront front(ca.issue({}), fake.port(Venue::us));
  const std::string authority = "127.0.0.1:" + std::to_string(unused_loopback_port());
  for (const char* scheme : {"socks4", "socks4a", "https", "ftp"}) {
    for (bool https : {false, true}) {
      SCOPED_TRACE(std::string(scheme) + (https ? " for https" : " for http"));
      ProxyVariablesCleared before_each;
      setenv(https ? "https_proxy" : "http_proxy", (std::string(scheme) + "://" + authority).c_str(), 1);
      Outcome<HttpReply> reply = get((https ? front.url() : fake.url(Venue::us)) + "/p");
      EXPECT_FALSE(reply.ok()) << "status " << reply->status;
    }
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(front.accepted(), 0);
}

}  // namespace
}  // namespace korvex::testing
