#pragma once

#include <string>

#include "common/outcome.hpp"

namespace korvex {

/// A listening IPv4 TCP socket on `host`:`port` (port 0: any free port) with the given
/// backlog, close-on-exec, Nagle off. Only SO_REUSEADDR is set, never SO_REUSEPORT, so
/// a second listener on a taken port fails. Failure carries the system's text
/// ("Address already in use").
Outcome<int> open_tcp_listener(const std::string& host, int port, int backlog);

/// The port a bound socket listens on, or -1.
int listener_port(int fd);

/// Wakes any thread blocked in accept on `fd`, then closes it.
void close_tcp_listener(int fd);

}  // namespace korvex
