#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/loopback_server.hpp"

namespace korvex::testing {

/// A loopback SOCKS5 proxy: answers CONNECT for any address by connecting to
/// 127.0.0.1 at the asked port (so made-up names reach loopback fakes), then relays.
/// With `require_login`, only that user name and password pass.
class SocksProxy {
 public:
  struct Asked {
    /// 1 (IPv4), 3 (a name) or 4 (IPv6), as the client sent it.
    int address_type = 0;
    /// The address as text, or the name.
    std::string host;
    int port = 0;
    std::optional<std::pair<std::string, std::string>> login;
  };

  explicit SocksProxy(std::optional<std::pair<std::string, std::string>> require_login = std::nullopt);
  ~SocksProxy();
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  int port() const { return server_->port(); }
  std::vector<Asked> asked() const;

 private:
  void serve(int fd, const std::atomic<bool>& stopping);

  std::optional<std::pair<std::string, std::string>> require_login_;
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
  // Last: stopped and joined before the members its connections use go away.
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace korvex::testing
