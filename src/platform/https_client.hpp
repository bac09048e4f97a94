#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/outcome.hpp"

namespace korvex {

/// Header fields in the order they were sent or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  /// Sent in this order, after the library's own Host and Accept lines. An empty value is
  /// sent as an empty field, not dropped.
  HttpHeaders headers;
  /// Sent for POST (also when empty) and for any other method when non-empty.
  std::string body;
  /// False: the exchange ends as soon as the reply's headers are in; `body` stays empty.
  bool read_body = true;
};

struct HttpReply {
  long status = 0;
  HttpHeaders headers;
  std::string body;

  /// The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

/// Bodies beyond this size are refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBodyBytes = 32u * 1024u * 1024u;
/// The reply's header, together with every interim reply (100 Continue) before it.
inline constexpr std::size_t kMaxReplyHeaderBytes = 256u * 1024u;
/// A chunked body's framing that the body limit does not count: one chunk size line with
/// its extensions, and the trailer.
inline constexpr std::size_t kMaxChunkFramingBytes = 8u * 1024u;

/// A blocking HTTP/1.1 client, plain or over TLS, with one time limit. Every request opens
/// a connection of its own and closes it when the call returns, whatever the reply:
/// nothing is kept for a later request, and nothing is sent twice. Proxies come from the
/// environment at every request, as libcurl reads them: lower-case http_proxy for http,
/// https_proxy or HTTPS_PROXY for https, else all_proxy or ALL_PROXY; no_proxy or NO_PROXY
/// lists hosts, domains, `*` and address ranges that go direct. http:// proxies carry
/// https in a CONNECT tunnel; socks5:// (names resolved here) and socks5h:// (names
/// resolved by the proxy) carry both; any other kind of proxy fails the request rather
/// than be passed by. Certificates are checked against the system's store (OpenSSL's
/// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), and must name the URL's host
/// or address. Redirects are not followed.
class HttpsClient {
 public:
  /// What the time limit bounds: the wait for the reply's headers and then, once more,
  /// the reading of the body; or the whole request from its start to the body's end.
  enum class LimitScope { each_phase, whole_request };

  /// Never fails today; callers keep the check for a client that may. `named_limit` is
  /// the limit a time-out names, for a client whose `time_limit` is what is left of a
  /// longer one (a chain of redirects); `time_limit` itself when none is given.
  static Outcome<HttpsClient> build(std::chrono::milliseconds time_limit,
                                    LimitScope scope = LimitScope::each_phase,
                                    std::optional<std::chrono::milliseconds> named_limit = std::nullopt);

  /// Sends one request and waits for its reply, whatever the status. The time limit
  /// bounds the wait for the reply's headers (resolving, connecting, TLS, sending) and,
  /// with `each_phase`, once more the reading of the body; it holds however fast or slow
  /// the bytes come. Failures say what failed (the host, never the request's headers or a
  /// proxy's password) and the system's reason, or which limit ran out: the time limit,
  /// `kMaxReplyBodyBytes`, `kMaxReplyHeaderBytes` or `kMaxChunkFramingBytes`. `sent`, when
  /// given, tells afterwards whether the request began to go out: a failure after that
  /// point may have reached the server.
  Outcome<HttpReply> send(const HttpRequest& request, bool* sent = nullptr) const;

  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  HttpsClient(std::chrono::milliseconds time_limit, LimitScope scope, std::chrono::milliseconds named_limit)
      : time_limit_(time_limit), scope_(scope), named_limit_(named_limit) {}
  std::chrono::milliseconds time_limit_;
  LimitScope scope_;
  std::chrono::milliseconds named_limit_;
};

}  // namespace korvex
