#include "fakes/connect_proxy.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace korvex::testing {

namespace {

// ASCII letter-case-insensitive comparison; different lengths never match.
bool proxy_same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view proxy_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The port at the end of "host:port" or of the authority of "http://host:port/...", or -1.
int port_of(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
    target = target.substr(0, target.find('/'));
  }
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return -1;
  try {
    return std::stoi(std::string(target.substr(colon + 1)));
  } catch (...) {
    return -1;
  }
}

// Any status without a name here, such as 500, is sent with the reason "Refused".
const char* proxy_reason(int status) {
  switch (status) {
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "Refused";
  }
}

}  // namespace

// Returns the first match, so a repeated header yields its earliest value.
std::optional<std::string> ProxiedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (proxy_same_letters(key, name)) return value;
  }
  return std::nullopt;
}

ConnectProxy::ConnectProxy()
    : server_(std::make_unique<LoopbackServer>(
          [this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); })) {}

// Stops and joins the server first, so no connection thread still touches `mutex_` or `requests_`
// while they are destroyed.
ConnectProxy::~ConnectProxy() { server_.reset(); }

std::string ConnectProxy::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<ProxiedRequest> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve(int fd, const std::atomic<bool>& stopping) {
  std::string data;
  char buf[16384];
  std::size_t head_end;
  // Gives up without answering if the client closes or the head grows past 64 KiB before a blank
  // line arrives.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > 64 * 1024) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ProxiedRequest request;
  std::string_view head(data.data(), head_end);
  request.request_line = std::string(head.substr(0, head.find("\r\n")));
  for (std::string_view rest = head; rest.find("\r\n") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("\r\n") + 2);
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(proxy_trim(line.substr(0, colon))),
                                   std::string(proxy_trim(line.substr(colon + 1))));
    }
  }
  std::string_view line = request.request_line;
  request.method = std::string(line.substr(0, line.find(' ')));
  // The target is whatever lies between the first and the last space, so "CONNECT h:1 HTTP/1.1"
  // gives "h:1"; a line with one space leaves the target empty.
  if (auto sp1 = line.find(' '), sp2 = line.rfind(' '); sp1 != std::string_view::npos && sp2 > sp1) {
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  const bool tunnel = request.method == "CONNECT";
  // Read once so the refusal check and the choice of status below see the same value.
  const int refusal = refusal_;
  // The host part is ignored; only the port decides where the connection goes, and with a refusal
  // set no connection is attempted.
  int upstream = refusal ? -1 : dial_loopback(port_of(request.target));
  if (upstream < 0) {
    const int status = refusal ? refusal : 502;
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + proxy_reason(status) + "\r\n";
    if (status == 407) answer += "Proxy-Authenticate: Basic realm=\"fake proxy\"\r\n";
    send_every_byte(fd, answer + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // What came behind a CONNECT's head is the tunnel's first bytes; a plain request goes
  // on whole.
  std::string_view first = tunnel ? std::string_view(data).substr(head_end + 4) : std::string_view(data);
  // A tunnel is told 200 before any forwarded bytes; a plain request sends its own head and body
  // upstream unchanged.
  if ((!tunnel || send_every_byte(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) &&
      send_every_byte(upstream, first)) {
    relay_sockets(fd, upstream, stopping);
  }
  ::close(upstream);
}

}  // namespace korvex::testing
