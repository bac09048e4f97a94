#include "fakes/socks_proxy.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex::testing {

namespace {

/// Exactly `size` bytes, or none when the peer left first.
std::optional<std::string> read_exactly(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

SocksProxy::SocksProxy(std::optional<std::pair<std::string, std::string>> require_login)
    : require_login_(std::move(require_login)),
      server_(std::make_unique<LoopbackServer>(
          [this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); })) {}

// Resetting the server first joins its connection threads, so none of them still runs serve on a
// proxy that is being torn down.
SocksProxy::~SocksProxy() { server_.reset(); }

std::vector<SocksProxy::Asked> SocksProxy::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void SocksProxy::serve(int fd, const std::atomic<bool>& stopping) {
  auto greeting = read_exactly(fd, 2);
  if (!greeting || (*greeting)[0] != 5) return;
  auto methods = read_exactly(fd, static_cast<unsigned char>((*greeting)[1]));
  if (!methods) return;
  Asked asked;
  // Method 2 is username and password, 0 is no authentication; when the wanted one is missing from
  // the client's list the reply is 0xFF, no acceptable method.
  const char wanted = require_login_ ? 2 : 0;
  if (methods->find(wanted) == std::string::npos) {
    send_every_byte(fd, std::string("\x05\xFF", 2));
    return;
  }
  send_every_byte(fd, std::string{'\x05', wanted});
  if (require_login_) {
    auto head = read_exactly(fd, 2);
    if (!head) return;
    auto user = read_exactly(fd, static_cast<unsigned char>((*head)[1]));
    // Each read happens only when the one before succeeded, so a missing name or length leaves
    // password empty and ends the connection.
    auto password_size = user ? read_exactly(fd, 1) : std::nullopt;
    auto password = password_size ? read_exactly(fd, static_cast<unsigned char>((*password_size)[0])) : std::nullopt;
    if (!password) return;
    asked.login.emplace(*user, *password);
    if (asked.login != require_login_) {
      // Noted before the refusal goes out: the client may ask for the list right after.
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(asked);
      }
      send_every_byte(fd, std::string("\x01\x01", 2));
      return;
    }
    send_every_byte(fd, std::string("\x01\x00", 2));
  }
  auto request = read_exactly(fd, 4);
  // Only command 1, CONNECT, is served; byte 3 is the address type: 1 for IPv4, 3 for a
  // length-prefixed name, 4 for IPv6.
  if (!request || (*request)[1] != 1) return;
  asked.address_type = (*request)[3];
  std::optional<std::string> address;
  if (asked.address_type == 1 || asked.address_type == 4) {
    address = read_exactly(fd, asked.address_type == 1 ? 4 : 16);
    if (!address) return;
    char text[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(asked.address_type == 1 ? AF_INET : AF_INET6, address->data(), text, sizeof text);
    asked.host = text;
  } else if (asked.address_type == 3) {
    auto size = read_exactly(fd, 1);
    address = size ? read_exactly(fd, static_cast<unsigned char>((*size)[0])) : std::nullopt;
    if (!address) return;
    asked.host = *address;
  } else {
    return;
  }
  auto port = read_exactly(fd, 2);
  if (!port) return;
  // The port is big-endian: bytes 0x1F 0x90 give 31*256+144 = 8080.
  asked.port = static_cast<unsigned char>((*port)[0]) * 256 + static_cast<unsigned char>((*port)[1]);
  {
    std::lock_guard lock(mutex_);
    asked_.push_back(asked);
  }
  int upstream = dial_loopback(asked.port);
  // Bound to 0.0.0.0:0, as proxies often answer.
  const std::string bound("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
  if (upstream < 0) {
    // Reply code 5 reports the connection as refused.
    send_every_byte(fd, std::string("\x05\x05", 2) + bound);
    return;
  }
  if (send_every_byte(fd, std::string("\x05\x00", 2) + bound)) relay_sockets(fd, upstream, stopping);
  ::close(upstream);
}

}  // namespace korvex::testing
