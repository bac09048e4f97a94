#include "platform/https_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.hpp"

namespace korvex {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/// An IPv6 address in brackets, as URLs and Host lines write it.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

bool is_ip_literal(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

/// Splits "host", "host:port" or "[v6]:port"; the host comes back without brackets.
bool split_host_port(std::string_view authority, std::string& host, std::string& port) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(':')) return false;
  } else {
    auto colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (!authority.empty()) {
    authority.remove_prefix(1);  // the colon
    if (authority.size() > 5 || !all_digits(authority)) return false;
    int number = std::atoi(std::string(authority).c_str());
    if (number < 1 || number > 65535) return false;
    port = std::to_string(number);
  }
  return !host.empty() && !has_control_or_space(host) && host.find_first_of("/?#@") == std::string::npos;
}

struct Url {
  bool tls = false;
  std::string host;  // in lower case, without brackets
  std::string port;
  std::string target;  // path and query

  bool default_port() const { return port == (tls ? "443" : "80"); }
  /// The Host line's value: the port only when it is not the scheme's own.
  std::string authority() const { return default_port() ? bracketed(host) : bracketed(host) + ":" + port; }
};

Outcome<Url> parse_url(std::string_view text) {
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("Malformed URL");
  std::string_view scheme = text.substr(0, scheme_end);
  if (beast::iequals(scheme, "https")) {
    url.tls = true;
  } else if (!beast::iequals(scheme, "http")) {
    return fail(fill("Unsupported protocol {}: only http and https are spoken", {std::string(scheme)}));
  }
  text.remove_prefix(scheme_end + 3);
  auto authority_end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);
  url.port = url.tls ? "443" : "80";
  if (!split_host_port(authority, url.host, url.port)) return fail("Malformed URL");
  url.host = lowered(url.host);
  rest = rest.substr(0, rest.find('#'));
  if (has_control_or_space(rest)) return fail("Malformed URL");
  url.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return url;
}

// --- Proxies, read from the environment at every request as libcurl reads them ---

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

struct Proxy {
  /// socks5 resolves the target's name here; socks5h lets the proxy resolve it.
  enum class Kind { http, socks5, socks5h };
  Kind kind = Kind::http;
  std::string host;
  std::string port;
  /// From the proxy's address, percent-decoded.
  std::optional<std::pair<std::string, std::string>> credentials;

  bool socks() const { return kind != Kind::http; }
  std::string authorization() const {
    return credentials ? "Basic " + base64(credentials->first + ":" + credentials->second) : "";
  }
};

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Outcome<Proxy> parse_proxy(std::string_view text) {
  text = trim(text);
  Proxy proxy;
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = lowered(text.substr(0, scheme_end));
    // Other kinds of proxy are refused rather than passed by: going direct would leave
    // the network the user chose.
    if (scheme == "socks5") {
      proxy.kind = Proxy::Kind::socks5;
    } else if (scheme == "socks5h") {
      proxy.kind = Proxy::Kind::socks5h;
    } else if (scheme != "http") {
      return fail(fill("Proxy kind {} is not supported; use an http://, socks5:// or socks5h:// proxy", {scheme}));
    }
    text.remove_prefix(scheme_end + 3);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    auto colon = credentials.find(':');
    proxy.credentials.emplace(percent_decoded(credentials.substr(0, colon)),
                              colon == std::string_view::npos ? "" : percent_decoded(credentials.substr(colon + 1)));
    authority.remove_prefix(at + 1);
  }
  proxy.port = "1080";
  if (!split_host_port(authority, proxy.host, proxy.port)) return fail("Malformed proxy address in the environment");
  proxy.host = lowered(proxy.host);
  return proxy;
}

const char* environment(const char* lower_name, const char* upper_name) {
  const char* value = std::getenv(lower_name);
  if ((!value || !*value) && upper_name) value = std::getenv(upper_name);
  return value && *value ? value : nullptr;
}

/// Whether `host` falls under a CIDR entry such as 10.0.0.0/8 or fd00::/8.
bool in_network(const std::string& host, std::string_view entry) {
  auto slash = entry.find('/');
  std::string network(entry.substr(0, slash));
  std::string_view bits_text = entry.substr(slash + 1);
  if (bits_text.size() > 3 || !all_digits(bits_text)) return false;
  int bits = std::atoi(std::string(bits_text).c_str());
  unsigned char a[16], b[16];
  int width = 0;
  if (inet_pton(AF_INET, network.c_str(), a) == 1 && inet_pton(AF_INET, host.c_str(), b) == 1) {
    width = 32;
  } else if (inet_pton(AF_INET6, network.c_str(), a) == 1 && inet_pton(AF_INET6, host.c_str(), b) == 1) {
    width = 128;
  } else {
    return false;
  }
  if (bits > width) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

bool bypasses_proxy(const std::string& host) {
  const char* list = environment("no_proxy", "NO_PROXY");
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.find('/') != std::string_view::npos) {
      if (in_network(host, entry)) return true;
      continue;
    }
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string name = lowered(entry);
    if (host == name) return true;
    if (!is_ip_literal(host) && host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Outcome<std::optional<Proxy>> proxy_for(const Url& url) {
  // Only the lower-case http_proxy counts: a server may set HTTP_PROXY from a request's
  // "Proxy:" header.
  const char* chosen = url.tls ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", nullptr);
  if (!chosen) chosen = environment("all_proxy", "ALL_PROXY");
  if (!chosen || bypasses_proxy(url.host)) return std::optional<Proxy>();
  Outcome<Proxy> proxy = parse_proxy(chosen);
  if (!proxy) return proxy.failure();
  return std::optional<Proxy>(std::move(proxy.value()));
}

// --- Connections ---

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Connection {
  explicit Connection(asio::io_context& io) : plain(io) {}

  beast::tcp_stream plain;  // moved into `tls` when TLS starts
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : plain; }

  template <class Op>
  void with_stream(Op&& op) {
    if (tls) {
      op(*tls);
    } else {
      op(plain);
    }
  }
};

/// What the system trusts, loaded once when the first TLS connection opens.
struct TlsSetup {
  asio::ssl::context context{asio::ssl::context::tls_client};
  std::string failure;

  TlsSetup() {
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Servers that end a reply by closing without TLS's own goodbye are common; a body
    // cut short that way still fails its length or its decoding.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    error_code ec;
    context.set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) context.set_default_verify_paths(ec);
    if (ec) failure = "Could not load the system's certificates: " + ec.message();
  }
};

Outcome<asio::ssl::context*> tls_context() {
  // Never destroyed: a request still running on another thread while the process winds
  // down holds TLS state that refers to it.
  static TlsSetup& setup = *new TlsSetup;
  if (!setup.failure.empty()) return fail(setup.failure);
  return &setup.context;
}

/// Starts `start(handler)` and runs the thread's loop until the handler has run; the
/// error it got comes back, and the bytes it moved in `bytes` when asked.
template <class Start>
error_code run(asio::io_context& io, Start&& start, std::size_t* bytes = nullptr) {
  error_code result = asio::error::would_block;
  bool done = false;
  start([&](error_code ec, auto... moved) {
    result = ec;
    if constexpr (sizeof...(moved) == 1) {
      if (bytes) *bytes = (moved, ...);
    }
    done = true;
  });
  io.restart();
  while (!done && io.run_one() != 0) {
  }
  return result;
}

struct Deadline {
  std::chrono::milliseconds limit;
  SteadyClock::time_point at;
};

std::string timed_out(const Deadline& deadline, bool body) {
  return fill(body ? "Timed out after {} ms reading the reply body" : "Timed out after {} ms waiting for the reply",
              {std::to_string(deadline.limit.count())});
}

std::string too_large() { return fill("Reply body larger than {} MiB", {std::to_string(kMaxReplyBodyBytes >> 20)}); }

std::string header_too_large() {
  return fill("Reply header larger than {} KiB (interim replies included)",
              {std::to_string(kMaxReplyHeaderBytes >> 10)});
}

/// What a piece of chunked framing left unfinished in the buffer is: the parser takes a
/// chunk size line as soon as it ends, except the last chunk's, which it holds until the
/// trailer behind it ends too.
std::string framing_too_long(const beast::flat_buffer& buffer) {
  std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
  const std::string limit = std::to_string(kMaxChunkFramingBytes >> 10);
  return rest.find("\r\n") != std::string_view::npos
             ? fill("Malformed reply from the server: trailer larger than {} KiB", {limit})
             : fill("Malformed reply from the server: chunk size line longer than {} KiB", {limit});
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout || ec == asio::error::timed_out; }

// A peer whose bytes are always ready completes every read and write at once, before
// the stream's timer gets its turn, so the deadline is also checked before each of them.
bool past(const Deadline& deadline) { return SteadyClock::now() >= deadline.at; }

/// Writes all of `bytes`.
error_code write_all(asio::io_context& io, Connection& connection, std::string_view bytes, const Deadline& deadline) {
  connection.lowest().expires_at(deadline.at);
  while (!bytes.empty()) {
    if (past(deadline)) return beast::error::timeout;
    std::size_t sent = 0;
    error_code ec;
    connection.with_stream([&](auto& stream) {
      ec = run(
          io, [&](auto handler) { stream.async_write_some(asio::buffer(bytes.data(), bytes.size()), std::move(handler)); },
          &sent);
    });
    if (ec) return ec;
    bytes.remove_prefix(sent);
  }
  return {};
}

/// Feeds `parser` from the connection until `finished()`, one read at a time; `used`
/// grows by the bytes the parser took. Besides the parser's own limits, a chunked body's
/// unfinished framing may hold `kMaxChunkFramingBytes` (beyond: `buffer_overflow`).
template <class Parser, class Finished>
error_code parse_until(asio::io_context& io, Connection& connection, Parser& parser, const Deadline& deadline,
                       Finished finished, std::size_t& used) {
  constexpr std::size_t kReadBytes = 64 * 1024;
  beast::flat_buffer& buffer = connection.buffer;
  connection.lowest().expires_at(deadline.at);
  while (!finished()) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t taken = parser.put(buffer.data(), ec);
      buffer.consume(taken);
      used += taken;
      if (ec && ec != http::error::need_more) return ec;
      if (!ec && taken > 0) continue;
    }
    // The body's bytes go out of the buffer as they come; what stays is framing.
    if (parser.is_header_done() && parser.chunked() && buffer.size() >= kMaxChunkFramingBytes) {
      return http::error::buffer_overflow;
    }
    if (past(deadline)) return beast::error::timeout;
    std::size_t got = 0;
    error_code ec;
    connection.with_stream([&](auto& stream) {
      ec = run(io, [&](auto handler) { stream.async_read_some(buffer.prepare(kReadBytes), std::move(handler)); }, &got);
    });
    buffer.commit(got);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) return http::error::end_of_stream;
      parser.put_eof(ec);  // the end of a body that lasts until the connection's
      return ec;
    }
    if (ec) return ec;
  }
  return {};
}

/// The addresses of `host`, looked up on a thread of its own so that the time limit holds
/// even when the name service hangs: the lookup is then left to finish unheard.
Outcome<std::vector<tcp::endpoint>> resolve(const std::string& host, const std::string& port, const Deadline& deadline,
                                            bool for_proxy) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::vector<tcp::endpoint> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  const bool numeric = is_ip_literal(host);
  auto run_lookup = [lookup, host, port, numeric] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    std::vector<tcp::endpoint> addresses;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      for (addrinfo* a = found; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_in6)) continue;
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        addresses.push_back(endpoint);
      }
      ::freeaddrinfo(found);
    }
    std::lock_guard lock(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->finished.notify_all();
  };
  auto unresolved = [&] {
    return fail(fill(for_proxy ? "Could not resolve proxy: {}" : "Could not resolve host: {}", {host}));
  };
  if (numeric) {
    run_lookup();
  } else {
    try {
      std::thread(run_lookup).detach();
    } catch (const std::system_error&) {
      return unresolved();
    }
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_until(lock, deadline.at, [&] { return lookup->done; })) {
    return fail(timed_out(deadline, false));
  }
  if (lookup->addresses.empty()) return unresolved();
  return std::move(lookup->addresses);
}

/// Connects to the first address of `host` that answers. Every address but the last may
/// take half the time left, so that one that swallows packets (an IPv6 route that goes
/// nowhere) leaves room for the next.
Outcome<std::unique_ptr<Connection>> connect(asio::io_context& io, const std::string& host, const std::string& port,
                                             const Deadline& deadline, bool for_proxy) {
  Outcome<std::vector<tcp::endpoint>> addresses = resolve(host, port, deadline, for_proxy);
  if (!addresses) return addresses.failure();
  error_code last;
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const tcp::endpoint& endpoint = addresses.value()[i];
    auto connection = std::make_unique<Connection>(io);
    // A program that another thread starts meanwhile must not inherit the connection.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    connection->plain.socket().assign(endpoint.protocol(), fd, last);
    if (last) {
      ::close(fd);
      continue;
    }
    const bool final_address = i + 1 == addresses->size();
    const auto now = SteadyClock::now();
    connection->plain.expires_at(final_address || now >= deadline.at ? deadline.at : now + (deadline.at - now) / 2);
    last = run(io, [&](auto handler) { connection->plain.async_connect(endpoint, std::move(handler)); });
    if (is_timeout(last) && (final_address || SteadyClock::now() >= deadline.at)) {
      return fail(timed_out(deadline, false));
    }
    if (last) continue;
    connection->plain.expires_at(deadline.at);
    error_code ignored;
    connection->plain.socket().set_option(tcp::no_delay(true), ignored);
    return connection;
  }
  return fail(fill("Failed to connect to {} port {}: {}", {host, port, last.message()}));
}

/// Asks the proxy for a tunnel to the URL's host and port.
Status open_tunnel(asio::io_context& io, Connection& connection, const Url& url, const Proxy& proxy,
                   const Deadline& deadline) {
  const std::string authority = bracketed(url.host) + ":" + url.port;
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.credentials) head += "Proxy-Authorization: " + proxy.authorization() + "\r\n";
  head += "\r\n";
  error_code ec = write_all(io, connection, head, deadline);
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a tunnel's answer has no body
  answer.header_limit(static_cast<std::uint32_t>(kMaxReplyHeaderBytes));
  std::size_t used = 0;
  if (!ec) ec = parse_until(io, connection, answer, deadline, [&] { return answer.is_header_done(); }, used);
  if (is_timeout(ec)) return fail(timed_out(deadline, false));
  if (ec) return fail(fill("The proxy {} gave no tunnel: {}", {proxy.host, ec.message()}));
  const unsigned status = answer.get().result_int();
  if (status < 200 || status > 299) {
    return fail(
        fill("The proxy {} refused the tunnel to {}: status {}", {proxy.host, authority, std::to_string(status)}));
  }
  // Bytes behind the answer would be taken for the server's side of the handshake.
  if (connection.buffer.size() != 0) return fail(fill("The proxy {} spoke out of turn", {proxy.host}));
  return done();
}

/// Asks a SOCKS5 proxy for a connection to the URL's host and port: without credentials,
/// or with the user name and password of the proxy's address.
Status open_socks_tunnel(asio::io_context& io, Connection& connection, const Url& url, const Proxy& proxy,
                         const Deadline& deadline) {
  auto refused = [&](std::string_view why) {
    return fail(fill("The SOCKS proxy {} gave no connection to {} port {}: {}", {proxy.host, url.host, url.port, why}));
  };
  error_code ec;
  auto exchange_bytes = [&](const std::string& out, std::size_t in_size) -> std::optional<std::string> {
    std::string in(in_size, '\0');
    ec = run(io, [&](auto handler) { asio::async_write(connection.plain, asio::buffer(out), std::move(handler)); });
    if (!ec && in_size > 0) {
      ec = run(io, [&](auto handler) { asio::async_read(connection.plain, asio::buffer(in), std::move(handler)); });
    }
    if (ec) return std::nullopt;
    return in;
  };
  auto lost = [&]() { return is_timeout(ec) ? fail(timed_out(deadline, false)) : refused(ec.message()); };

  const bool with_password = proxy.credentials.has_value();
  if (with_password && (proxy.credentials->first.size() > 255 || proxy.credentials->second.size() > 255)) {
    return refused("user name or password longer than 255 bytes");
  }
  std::optional<std::string> chosen =
      exchange_bytes(with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3), 2);
  if (!chosen) return lost();
  if ((*chosen)[0] != '\x05') return refused("not a SOCKS5 proxy");
  if ((*chosen)[1] == '\x02' && with_password) {
    const auto& [user, password] = *proxy.credentials;
    std::string login = "\x01" + std::string(1, static_cast<char>(user.size())) + user +
                        std::string(1, static_cast<char>(password.size())) + password;
    std::optional<std::string> verdict = exchange_bytes(login, 2);
    if (!verdict) return lost();
    if ((*verdict)[1] != '\0') return refused("user name or password refused");
  } else if ((*chosen)[1] != '\0') {
    return refused(with_password ? "no login method accepted" : "the proxy asks for a login");
  }

  std::string request("\x05\x01\x00", 3);
  in6_addr v6{};
  in_addr v4{};
  std::string target_host = url.host;
  if (proxy.kind == Proxy::Kind::socks5 && !is_ip_literal(target_host)) {
    Outcome<std::vector<tcp::endpoint>> addresses = resolve(url.host, url.port, deadline, false);
    if (!addresses) return addresses.failure();
    target_host = addresses->front().address().to_string();
  }
  if (inet_pton(AF_INET, target_host.c_str(), &v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, target_host.c_str(), &v6) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (target_host.size() > 255) return refused("host name longer than 255 bytes");
    request += '\x03';
    request += static_cast<char>(target_host.size());
    request += target_host;
  }
  const int port = std::atoi(url.port.c_str());
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  // The answer: version, code, reserved, address type, then an address of that type.
  std::optional<std::string> answer = exchange_bytes(request, 5);
  if (!answer) return lost();
  if ((*answer)[0] != '\x05') return refused("not a SOCKS5 proxy");
  if ((*answer)[1] != '\0') {
    static constexpr const char* kReasons[] = {"",
                                               "general failure",
                                               "not allowed by its rules",
                                               "network unreachable",
                                               "host unreachable",
                                               "connection refused",
                                               "time to live expired",
                                               "command not supported",
                                               "address type not supported"};
    const auto code = static_cast<unsigned char>((*answer)[1]);
    return refused(code < std::size(kReasons) ? kReasons[code] : "refused");
  }
  std::size_t rest = 0;
  switch ((*answer)[3]) {
    case '\x01': rest = 4 - 1 + 2; break;
    case '\x04': rest = 16 - 1 + 2; break;
    case '\x03': rest = static_cast<unsigned char>((*answer)[4]) + 2; break;
    default: return refused("malformed answer");
  }
  if (!exchange_bytes("", rest)) return lost();
  return done();
}

Status start_tls(asio::io_context& io, Connection& connection, const Url& url, const Deadline& deadline) {
  Outcome<asio::ssl::context*> context = tls_context();
  if (!context) return context.failure();
  connection.tls = std::make_unique<TlsStream>(std::move(connection.plain), *context.value());
  SSL* ssl = connection.tls->native_handle();
  // The certificate must name what the URL names: a DNS name, or an address literal.
  if (is_ip_literal(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
  error_code ec = run(
      io, [&](auto handler) { connection.tls->async_handshake(asio::ssl::stream_base::client, std::move(handler)); });
  if (!ec) return done();
  if (is_timeout(ec)) return fail(timed_out(deadline, false));
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    return fail(fill("The certificate of {} was not accepted: {}", {url.host, X509_verify_cert_error_string(verdict)}));
  }
  return fail(fill("TLS handshake with {} failed: {}", {url.host, ec.message()}));
}

Outcome<std::unique_ptr<Connection>> open(asio::io_context& io, const Url& url, const std::optional<Proxy>& proxy,
                                          const Deadline& deadline) {
  Outcome<std::unique_ptr<Connection>> opened =
      proxy ? connect(io, proxy->host, proxy->port, deadline, true) : connect(io, url.host, url.port, deadline, false);
  if (!opened) return opened;
  Connection& connection = *opened.value();
  if (proxy && proxy->socks()) {
    if (Status tunnel = open_socks_tunnel(io, connection, url, *proxy, deadline); !tunnel) return tunnel.failure();
  } else if (proxy && url.tls) {
    if (Status tunnel = open_tunnel(io, connection, url, *proxy, deadline); !tunnel) return tunnel.failure();
  }
  if (url.tls) {
    if (Status started = start_tls(io, connection, url, deadline); !started) return started.failure();
  }
  return opened;
}

/// The request line and header block, in the order the caller gave.
Outcome<std::string> request_head(const HttpRequest& request, const Url& url, const std::optional<Proxy>& proxy) {
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return fail("Request not sent: malformed method");
  }
  // A plain request through an HTTP proxy names the whole URL.
  const bool absolute = proxy && !proxy->socks() && !url.tls;
  std::string head = request.method + " ";
  if (absolute) head += "http://" + url.authority();
  head += url.target + " HTTP/1.1\r\nHost: " + url.authority() + "\r\nAccept: */*\r\n";
  if (absolute && proxy->credentials) head += "Proxy-Authorization: " + proxy->authorization() + "\r\n";
  for (const auto& [name, value] : request.headers) {
    const bool bad_name = name.empty() || has_control_or_space(name) || name.find(':') != std::string::npos;
    const bool bad_value =
        std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    if (bad_name || bad_value) return fail("Request not sent: a header holds a control character");
    head += name + ": " + value + "\r\n";
  }
  if (!request.body.empty() || request.method == "POST") {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

/// Sends the request on `connection` and reads its reply.
Outcome<HttpReply> exchange(asio::io_context& io, Connection& connection, const std::string& head,
                            const HttpRequest& request, Deadline deadline, bool body_has_own_limit) {
  if (error_code ec = write_all(io, connection, head + request.body, deadline)) {
    return fail(is_timeout(ec) ? timed_out(deadline, false) : "Connection lost while sending the request: " + ec.message());
  }

  std::optional<http::response_parser<http::string_body>> parser;
  // 100 Continue, 103 Early Hints: the real reply follows, and shares their header limit.
  std::size_t header_bytes = 0;
  while (true) {
    if (header_bytes >= kMaxReplyHeaderBytes) return fail(header_too_large());
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxReplyHeaderBytes - header_bytes));
    parser->body_limit(kMaxReplyBodyBytes);
    if (request.method == "HEAD") parser->skip(true);
    const bool first = header_bytes == 0;
    error_code ec = parse_until(io, connection, *parser, deadline, [&] { return parser->is_header_done(); }, header_bytes);
    if (ec == http::error::header_limit) return fail(header_too_large());
    if (ec == http::error::body_limit) return fail(too_large());  // a declared length beyond it
    if (is_timeout(ec)) return fail(timed_out(deadline, false));
    if (ec == http::error::end_of_stream && first) return fail("The server closed the connection without a reply");
    if (ec && first && !parser->got_some()) return fail("Connection lost before the reply: " + ec.message());
    if (ec) return fail("Malformed reply from the server: " + ec.message());
    const unsigned status = parser->get().result_int();
    if (status >= 200 || status == 101) break;
  }

  HttpReply reply;
  reply.status = parser->get().result_int();
  for (const auto& field : parser->get()) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(trim(field.value())));
  }
  if (!request.read_body) return reply;
  if (body_has_own_limit) deadline.at = SteadyClock::now() + deadline.limit;
  std::size_t body_bytes = 0;
  error_code ec = parse_until(io, connection, *parser, deadline, [&] { return parser->is_done(); }, body_bytes);
  if (ec == http::error::buffer_overflow) return fail(framing_too_long(connection.buffer));
  if (ec == http::error::body_limit) return fail(too_large());
  if (is_timeout(ec)) return fail(timed_out(deadline, true));
  if (ec.category() == http::make_error_code(http::error::partial_message).category()) {
    return fail("Malformed reply from the server: " + ec.message());
  }
  if (ec) return fail("Connection lost while reading the reply: " + ec.message());
  reply.body = std::move(parser->get().body());
  return reply;
}

/// One request on a connection of its own, which ends with the call whatever the reply.
Outcome<HttpReply> send_on_own_connection(const HttpRequest& request, std::chrono::milliseconds time_limit,
                                          std::chrono::milliseconds named_limit, bool body_has_own_limit,
                                          bool& sent) {
  Outcome<Url> url = parse_url(request.url);
  if (!url) return url.failure();
  Outcome<std::optional<Proxy>> proxy = proxy_for(url.value());
  if (!proxy) return proxy.failure();
  Outcome<std::string> head = request_head(request, url.value(), proxy.value());
  if (!head) return head.failure();

  const Deadline deadline{named_limit, SteadyClock::now() + time_limit};
  // The thread's event loop holds no connection between requests; keeping it spares
  // each request the making and unmaking of its descriptors.
  thread_local asio::io_context io{1};
  Outcome<std::unique_ptr<Connection>> connection = open(io, url.value(), proxy.value(), deadline);
  if (!connection) return connection.failure();
  sent = true;
  return exchange(io, *connection.value(), head.value(), request, deadline, body_has_own_limit);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

Outcome<HttpsClient> HttpsClient::build(std::chrono::milliseconds time_limit, LimitScope scope,
                                        std::optional<std::chrono::milliseconds> named_limit) {
  const std::chrono::milliseconds limit = std::max(time_limit, std::chrono::milliseconds(1));
  return HttpsClient(limit, scope, named_limit.value_or(limit));
}

Outcome<HttpReply> HttpsClient::send(const HttpRequest& request, bool* sent) const {
  bool began = false;
  if (sent == nullptr) sent = &began;
  *sent = false;
  // Asio and OpenSSL report running out of memory or handles by throwing.
  try {
    return send_on_own_connection(request, time_limit_, named_limit_, scope_ == LimitScope::each_phase, *sent);
  } catch (const std::exception& e) {
    return fail(std::string("The HTTP client failed: ") + e.what());
  }
}

}  // namespace korvex
