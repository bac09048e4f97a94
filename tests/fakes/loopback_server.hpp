#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace korvex::testing {

/// A listener on 127.0.0.1 at a port the system picks. Each accepted connection goes to
/// `serve` on a thread of its own, which the server closes when `serve` returns;
/// `serve` should return soon once `stopping` turns true. The destructor stops and joins.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit LoopbackServer(Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  /// Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  void accept_loop();

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

/// A connection to 127.0.0.1:port, or -1.
int dial_loopback(int port);
/// Every byte of `bytes` onto the socket; false when the peer is gone.
bool send_every_byte(int fd, std::string_view bytes);
/// Copies bytes both ways between two sockets until either side ends or `stopping`.
void relay_sockets(int a, int b, const std::atomic<bool>& stopping);

}  // namespace korvex::testing
