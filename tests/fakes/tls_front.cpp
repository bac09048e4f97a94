#include "fakes/tls_front.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvex::testing {

namespace {

/// Writes all of `bytes` on a non-blocking TLS connection; false when it broke.
bool tls_write_all(SSL* ssl, int fd, std::string_view bytes, const std::atomic<bool>& stopping) {
  while (!bytes.empty() && !stopping) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int error = SSL_get_error(ssl, n);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 50);
  }
  return bytes.empty();
}

}  // namespace

TlsFront::TlsFront(const CertFiles& identity, int upstream_port) : upstream_port_(upstream_port) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, identity.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, identity.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    SSL_CTX_free(ctx_);
    throw std::runtime_error("TLS front cannot load " + identity.cert.string());
  }
  server_ = std::make_unique<LoopbackServer>([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); });
}

TlsFront::~TlsFront() {
  server_.reset();
  SSL_CTX_free(ctx_);
}

std::string TlsFront::url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port()); }

std::vector<std::string> TlsFront::server_names() const {
  std::lock_guard lock(mutex_);
  return server_names_;
}

void TlsFront::serve(int fd, const std::atomic<bool>& stopping) {
  // A reply written right behind the session tickets would otherwise wait for the
  // client's delayed acknowledgement of them (Nagle), some 40 ms a real server does not add.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // Blocking, bounded by the socket's receive limit.
  if (SSL_accept(ssl.get()) != 1) {
    ++failed_handshakes_;
    return;
  }
  {
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(mutex_);
    server_names_.push_back(name ? name : "");
  }
  ++handshakes_;
  int upstream = dial_loopback(upstream_port_);
  if (upstream < 0) return;
  // Non-blocking from here: a record that carries no data (a session ticket, a key
  // update) must not hold the other direction.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[16384];
  bool open = true;
  while (open && !stopping) {
    if (SSL_pending(ssl.get()) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) break;
      if (p[1].revents) {
        ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        open = n > 0 && tls_write_all(ssl.get(), fd, std::string_view(buf, static_cast<std::size_t>(n)), stopping);
        if (!open) break;
      }
      if (!p[0].revents) continue;
    }
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n > 0) {
      open = send_every_byte(upstream, std::string_view(buf, static_cast<std::size_t>(n)));
    } else {
      int error = SSL_get_error(ssl.get(), n);
      open = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
  }
  SSL_shutdown(ssl.get());
  ::close(upstream);
}

}  // namespace korvex::testing
