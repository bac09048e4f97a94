#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "fakes/loopback_server.hpp"
#include "fakes/test_ca.hpp"

namespace korvex::testing {

/// A TLS terminator on 127.0.0.1: completes the handshake with the given certificate and
/// key, then opens a connection to 127.0.0.1:`upstream_port` and relays the plaintext
/// both ways, so a plain-HTTP fake answers over TLS. Nothing reaches the upstream from a
/// connection whose handshake failed. Throws when the certificate or key do not load.
class TlsFront {
 public:
  TlsFront(const CertFiles& identity, int upstream_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return server_->port(); }
  /// "https://{host}:{port}".
  std::string url(const std::string& host = "127.0.0.1") const;
  /// TCP connections accepted, handshakes completed, handshakes failed.
  int accepted() const { return server_->accepted(); }
  int handshakes() const { return handshakes_; }
  int failed_handshakes() const { return failed_handshakes_; }
  /// The SNI host name of each completed handshake, in order; "" where none was sent.
  std::vector<std::string> server_names() const;

 private:
  void serve(int fd, const std::atomic<bool>& stopping);

  SSL_CTX* ctx_ = nullptr;
  int upstream_port_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> failed_handshakes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> server_names_;
  // Last: stopped and joined before the members its connections use go away.
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace korvex::testing
