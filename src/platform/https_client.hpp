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

/// A blocking HTTP(S) client with one time limit. Each thread keeps the connections its
/// requests opened (with their TLS sessions and DNS answers, never cookies), whichever
/// client object sent them: a later request of the same thread to the same scheme, host,
/// port and proxy goes out on one of them when it is still open and idle. A kept
/// connection that turns out to be closed is replaced by a new one, and a GET it lost
/// before any reply byte is sent once more. A request with a body uses kept connections
/// too (only those idle for less than 30 s) but is never sent twice: lost after its body
/// went out and before any reply byte, it fails, as the server may have carried it out.
/// Any other request opens a connection of its own. A connection left before its reply
/// was read to the end (a time limit, `read_body` false, an oversized or broken reply) is
/// closed, never kept. Proxies come from the environment (http_proxy, https_proxy,
/// all_proxy, no_proxy, as libcurl reads them, at every request); certificates are checked
/// against the system's store. Redirects are not followed.
class HttpsClient {
 public:
  /// What the time limit bounds: the wait for the reply's headers and then, once more,
  /// the reading of the body; or the whole request from its start to the body's end.
  enum class LimitScope { each_phase, whole_request };

  /// Fails with the library's own text when it cannot be set up.
  static Outcome<HttpsClient> build(std::chrono::milliseconds time_limit,
                                    LimitScope scope = LimitScope::each_phase);

  /// Sends one request and waits for its reply, whatever the status. The time limit
  /// bounds the wait for the reply's headers (resolving, connecting, TLS, sending) and,
  /// with `each_phase`, once more the reading of the body. Failures carry libcurl's description, or say
  /// which limit ran out, or that the body passed `kMaxReplyBodyBytes`.
  Outcome<HttpReply> send(const HttpRequest& request) const;

  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  HttpsClient(std::chrono::milliseconds time_limit, LimitScope scope) : time_limit_(time_limit), scope_(scope) {}
  std::chrono::milliseconds time_limit_;
  LimitScope scope_;
};

}  // namespace korvex
