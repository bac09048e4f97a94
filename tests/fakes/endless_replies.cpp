/*
 * Builds the table of never-ending replies and the server function that streams one of them. Each
 * case pairs a fixed `start` with a `unit` repeated without end, plus the client's time limit,
 * limit scope and the failure text the client is expected to give. `serve_endlessly` waits for a
 * request head, sends `start`, then sends large blocks of `unit` until sending fails or the server
 * is stopping.
 */
#include "fakes/endless_replies.hpp"

#include <sys/socket.h>

namespace korvex::testing {

std::vector<EndlessReply> endless_replies(std::chrono::milliseconds time_limit) {
  using Scope = HttpsClient::LimitScope;
  // The size-bounded cases get a generous 5 s so that their size bound, not the time limit, is
  // what ends them.
  const std::chrono::milliseconds roomy(5000);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk of size 1 with a 7000-byte extension and one body byte: each size line stays under the
  // 8 KiB bound, so only the time limit ends the stream.
  const std::string heavy_chunk = "1;" + std::string(7000, 'e') + "\r\nx\r\n";
  const std::string timed_out = "Timed out after " + std::to_string(time_limit.count()) + " ms reading the reply body";
  const std::string header_too_large = "Reply header larger than 256 KiB (interim replies included)";
  return {
      {"an endless chunk extension", chunked + "1;", "e", roomy, Scope::each_phase,
       "Malformed reply from the server: chunk size line longer than 8 KiB"},
      {"an endless trailer", chunked + "1\r\nx\r\n0\r\n", "T: 1\r\n", roomy, Scope::each_phase,
       "Malformed reply from the server: trailer larger than 8 KiB"},
      {"endless interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n", roomy, Scope::each_phase, header_too_large},
      {"an endless header", "HTTP/1.1 200 OK\r\n", "H: 1\r\n", roomy, Scope::each_phase, header_too_large},
      {"endless chunks, the body's own limit", chunked, heavy_chunk, time_limit, Scope::each_phase, timed_out},
      {"endless chunks, one limit for the whole request", chunked, heavy_chunk, time_limit, Scope::whole_request,
       timed_out},
  };
}

LoopbackServer::Serve serve_endlessly(const EndlessReply& reply) {
  std::string block;
  while (block.size() < 64 * 1024) block += reply.unit;
  return [start = reply.start, block = std::move(block)](int fd, const std::atomic<bool>& stopping) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (!send_every_byte(fd, start)) return;
    // Ends only when a send fails, as when the client closes, or when the server is stopping.
    while (!stopping && send_every_byte(fd, block)) {
    }
  };
}

}  // namespace korvex::testing
