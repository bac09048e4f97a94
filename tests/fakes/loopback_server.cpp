/*
 * Runs a loopback TCP listener whose acceptor thread polls every 50 ms so it notices stopping_,
 * hands each accepted socket to serve_ on a thread of its own, and joins them all on destruction.
 * Free helpers dial a loopback port, write a whole buffer, and relay bytes between two sockets in
 * both directions.
 */
#include "fakes/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvex::testing {

LoopbackServer::LoopbackServer(Serve serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the system choose; getsockname then reads the chosen port back into
  // addr.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("loopback server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Setting the flag before the joins makes the acceptor leave within one poll interval;
  // connection threads end only when serve_ returns, so serve_ has to watch the flag.
  stopping_ = true;
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(fd_);
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    // A peer that stalls mid-record cannot hold a blocking read past this.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      // A write to a peer that left fails here instead of ending the test program
      // (OpenSSL writes without MSG_NOSIGNAL).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      serve_(fd, stopping_);
      ::close(fd);
    });
  }
}

int dial_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_every_byte(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A zero return or an error, such as a closed peer or the send timeout, ends the write with
    // false, and MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void relay_sockets(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // Each ready side is read once per pass and forwarded whole to the other; a zero read from a
      // closed peer, a read error or a failed forward ends the relay.
      if (n <= 0 || !send_every_byte(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace korvex::testing
