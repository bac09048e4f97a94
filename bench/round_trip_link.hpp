#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "fakes/loopback_server.hpp"

namespace korvex::bench {

/// A network path with a round trip of `round_trip`, between a client on loopback and a
/// server at 127.0.0.1:`upstream_port`. Bytes each way arrive half a round trip after
/// they were sent, and a new connection carries nothing from its client until one round
/// trip after it was accepted (the TCP handshake a real link makes the client wait for).
/// So a request costs one round trip, a new connection one more, and every exchange of
/// the protocol above (a TLS handshake) what it costs on a real link; nothing is charged
/// by formula. Segments are passed on as they come, with Nagle's algorithm off. On a
/// busy machine its own threads wake late; how late it handed bytes on, in all, is
/// counted so that a figure can leave it out.
class RoundTripLink {
 public:
  RoundTripLink(int upstream_port, std::chrono::microseconds round_trip);
  ~RoundTripLink();
  RoundTripLink(const RoundTripLink&) = delete;
  RoundTripLink& operator=(const RoundTripLink&) = delete;

  int port() const { return server_->port(); }
  /// "{scheme}://127.0.0.1:{port}".
  std::string url(const std::string& scheme = "http") const;
  /// Connections carried so far.
  int connections() const { return server_->accepted(); }
  std::chrono::microseconds round_trip() const { return round_trip_; }
  /// The time by which bytes were handed on after they were due, summed over every
  /// handing on of bytes (not of a stream's end) so far.
  std::chrono::microseconds lateness() const { return std::chrono::microseconds(late_us_.load()); }

 private:
  void carry(int client, const std::atomic<bool>& stopping) const;

  int upstream_port_;
  std::chrono::microseconds round_trip_;
  mutable std::atomic<long long> late_us_{0};
  // Last: stopped and joined before the members its connections use go away.
  std::unique_ptr<testing::LoopbackServer> server_;
};

}  // namespace korvex::bench
