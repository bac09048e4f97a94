#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/loopback_server.hpp"

namespace korvex::testing {

/// One request a proxy received, up to its blank line.
struct ProxiedRequest {
  std::string method;
  /// "host:port" for CONNECT, the absolute URL otherwise.
  std::string target;
  /// The request line as sent, without its line end.
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;

  /// The first header of that name, letter case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

/// A loopback HTTP proxy. `CONNECT host:port` is answered 200 and tunnelled to
/// 127.0.0.1:port whatever the host (so made-up names reach loopback fakes); a request in
/// absolute form (`GET http://host:port/...`) is passed on as it is, on a connection to
/// 127.0.0.1:port, and the connection then relayed. Every request is recorded first;
/// after `refuse(status)` each is answered with that status instead (407 asks for
/// credentials).
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return server_->port(); }
  /// "127.0.0.1:{port}".
  std::string address() const;
  /// "http://127.0.0.1:{port}".
  std::string url() const { return "http://" + address(); }
  void refuse(int status) { refusal_ = status; }
  std::vector<ProxiedRequest> requests() const;

 private:
  void serve(int fd, const std::atomic<bool>& stopping);

  std::atomic<int> refusal_{0};
  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
  // Last: stopped and joined before the members its connections use go away.
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace korvex::testing
