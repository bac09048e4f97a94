#include "round_trip_link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>

namespace korvex::bench {

namespace {

using Clock = std::chrono::steady_clock;

/// Bytes on their way in one direction, each chunk with the time it arrives; an empty
/// chunk is the sender's end of the stream.
struct Direction {
  Direction(int from_fd, int to_fd) : from(from_fd), to(to_fd) {}

  int from;
  int to;
  bool reading = true;
  bool ended = false;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Chunk> in_flight;

  /// Hands on what has arrived by `now`, adding how late it is to `late`; false when
  /// the receiver is gone.
  bool deliver(Clock::time_point now, std::atomic<long long>& late) {
    while (!in_flight.empty() && in_flight.front().due <= now) {
      Chunk chunk = std::move(in_flight.front());
      in_flight.pop_front();
      if (chunk.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        ended = true;
        return true;
      }
      late += std::chrono::duration_cast<std::chrono::microseconds>(now - chunk.due).count();
      if (!testing::send_every_byte(to, chunk.bytes)) return false;
    }
    return true;
  }
};

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

RoundTripLink::RoundTripLink(int upstream_port, std::chrono::microseconds round_trip)
    : upstream_port_(upstream_port), round_trip_(round_trip) {
  server_ = std::make_unique<testing::LoopbackServer>(
      [this](int fd, const std::atomic<bool>& stopping) { carry(fd, stopping); });
}

RoundTripLink::~RoundTripLink() { server_.reset(); }

std::string RoundTripLink::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port());
}

void RoundTripLink::carry(int client, const std::atomic<bool>& stopping) const {
  const Clock::time_point accepted = Clock::now();
  // Timed waits end when asked rather than up to 50 us later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const int upstream = testing::dial_loopback(upstream_port_);
  if (upstream < 0) return;
  no_delay(client);
  no_delay(upstream);
  const auto half = round_trip_ / 2;
  // The client's connect returned at once on loopback; on a real link its first byte
  // would leave only once the SYN had been answered.
  const Clock::time_point client_may_send = accepted + round_trip_;
  Direction up(client, upstream);
  Direction down(upstream, client);
  char buffer[65536];
  while (!stopping && !(up.ended && down.ended)) {
    const Clock::time_point now = Clock::now();
    if (!up.deliver(now, late_us_) || !down.deliver(now, late_us_)) break;
    Clock::time_point wake = now + std::chrono::milliseconds(50);
    for (const Direction* d : {&up, &down}) {
      if (!d->in_flight.empty()) wake = std::min(wake, d->in_flight.front().due);
    }
    pollfd watch[2] = {{up.reading ? client : -1, POLLIN, 0}, {down.reading ? upstream : -1, POLLIN, 0}};
    const auto wait = std::max(Clock::duration::zero(), wake - now);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count())};
    if (::ppoll(watch, 2, &limit, nullptr) < 0) break;
    const Clock::time_point arrived = Clock::now();
    for (int i = 0; i < 2; ++i) {
      Direction& d = i == 0 ? up : down;
      if (!d.reading || watch[i].revents == 0) continue;
      const ssize_t n = ::recv(d.from, buffer, sizeof buffer, 0);
      const Clock::time_point sent = i == 0 ? std::max(arrived, client_may_send) : arrived;
      if (n > 0) {
        d.in_flight.push_back({sent + half, std::string(buffer, static_cast<std::size_t>(n))});
      } else {
        d.reading = false;
        d.in_flight.push_back({sent + half, std::string()});
      }
    }
  }
  ::close(upstream);
}

}  // namespace korvex::bench
