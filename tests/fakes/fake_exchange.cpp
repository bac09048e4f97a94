#include "fakes/fake_exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvex::testing {

namespace {

using Clock = std::chrono::steady_clock;
// A head that passes this size without ending its blank line, or a Content-Length above
// `kMaxBody`, drops the connection without any answer.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 8 * 1024 * 1024;

// ASCII-only lowering that does not depend on the locale, unlike std::tolower.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The four-iterator std::equal makes strings of different lengths unequal.
bool same_letters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

// Also strips '\r', so a value keeps no stray line-end byte.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The path with query of a target in origin form or absolute form (through a proxy).
std::string origin_form(const std::string& target) {
  auto scheme = target.find("://");
  if (target.starts_with("/") || scheme == std::string::npos) return target;
  auto slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

// Returns -1 for anything that is not a hex digit, which `percent_decode` uses to leave a bad
// escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41" becomes 'A'; a '%' without two hex digits after it is kept as it is, and '+' is not
    // turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A later duplicate key overwrites an earlier one, and a pair without '=' maps to "": "?a=1&b&a=2"
// gives {a: "2", b: ""}; a target without '?' gives an empty map.
std::map<std::string, std::string> query_of(const std::string& path_and_query) {
  std::map<std::string, std::string> out;
  auto q = path_and_query.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(path_and_query);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Its own HMAC-SHA256 and Base64, so that a fault in the client's signing shows here.
std::string okx_signature(const std::string& prehash, const std::string& secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  unsigned char zero = 0;
  // An empty secret still passes a non-null key pointer, with length 0.
  HMAC(EVP_sha256(), secret.empty() ? &zero : reinterpret_cast<const unsigned char*>(secret.data()),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(),
       digest, &len);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Padded Base64 over the digest: the 32-byte SHA-256 digest makes 11 groups, the last holding
  // two bytes, so the text is 44 characters ending in one '='.
  for (unsigned int i = 0; i < len; i += 3) {
    unsigned int n = digest[i] << 16;
    if (i + 1 < len) n |= digest[i + 1] << 8;
    if (i + 2 < len) n |= digest[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < len ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < len ? alphabet[n & 63] : '=';
  }
  return out;
}

// Checks only the shape, 24 characters with digits where the template has 'd' and the same literal
// elsewhere, so "9999-99-99T99:99:99.999Z" passes, while a value without milliseconds or without
// the 'Z' fails.
bool is_okx_timestamp(const std::string& ts) {
  static const char* form = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (ts.size() != std::strlen(form)) return false;
  for (size_t i = 0; i < ts.size(); ++i) {
    if (form[i] == 'd' ? (ts[i] < '0' || ts[i] > '9') : ts[i] != form[i]) return false;
  }
  return true;
}

// Only these prefixes are signature-checked; market and public paths are answered without keys.
bool is_signed_path(const std::string& path) {
  return path.starts_with("/api/v5/account/") || path.starts_with("/api/v5/trade/") ||
         path.starts_with("/api/v5/asset/");
}

// Any status not listed goes out with the reason "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The exchange's failure envelope with an empty "data" array; the HTTP status defaults to 401.
FakeReply refusal(std::string code, std::string msg, int status = 401) {
  return FakeReply::json(Json{{"code", std::move(code)}, {"msg", std::move(msg)}, {"data", Json::array()}}, status);
}

// Every price field carries `last`, so a test reading ask, bid, open or high sees the same price.
Json ticker(const std::string& inst_id, const std::string& last) {
  return Json{{"instType", "SPOT"}, {"instId", inst_id},  {"last", last},          {"lastSz", "0.01"},
              {"askPx", last},      {"askSz", "1.2"},     {"bidPx", last},         {"bidSz", "0.8"},
              {"open24h", last},    {"high24h", last},    {"low24h", last},        {"volCcy24h", "1250000"},
              {"vol24h", "21.5"},   {"sodUtc0", last},    {"sodUtc8", last},       {"ts", "1714550950123"}};
}

// Canned answers for requests nothing has scripted. The body is parsed without throwing and is
// used only by `member`, which falls back when the body is empty, invalid, not an object, or lacks
// a string at that name.
FakeReply builtin(const RecordedRequest& request) {
  const std::string path = request.path();
  auto query = query_of(request.path_and_query());
  Json body;
  if (!request.body.empty()) body = Json::parse(request.body, nullptr, false);
  auto member = [&](const char* name, const char* fallback) {
    if (body.is_object() && body.contains(name) && body[name].is_string()) return body[name].get<std::string>();
    return std::string(fallback);
  };

  if (path == "/api/v5/account/balance") {
    return FakeReply::okx(Json::array({Json{
        {"totalEq", "1650.25"},
        {"uTime", "1714550950123"},
        {"details", Json::array({
                        Json{{"ccy", "USDT"}, {"availBal", "1000.25"}, {"cashBal", "1000.25"}, {"eqUsd", "1000.25"}, {"avgPx", ""}},
                        Json{{"ccy", "BTC"}, {"availBal", "0.01"}, {"cashBal", "0.01"}, {"eqUsd", "650"}, {"avgPx", "60000"}},
                    })},
    }}));
  }
  if (path == "/api/v5/market/tickers") {
    return FakeReply::okx(Json::array({ticker("BTC-USDT", "65000.1"), ticker("ETH-USDT", "3100.5"),
                                       ticker("SOL-USDT", "145.25")}));
  }
  if (path == "/api/v5/market/ticker") {
    // Only ETH-USDT gets its own price; any other instrument, known or not, gets 65000.1.
    std::string inst = query.count("instId") ? query["instId"] : "BTC-USDT";
    return FakeReply::okx(Json::array({ticker(inst, inst == "ETH-USDT" ? "3100.5" : "65000.1")}));
  }
  if (path == "/api/v5/market/books") {
    return FakeReply::okx(Json::array({Json{{"asks", Json::array({Json::array({"65000.2", "0.5", "0", "3"})})},
                                            {"bids", Json::array({Json::array({"65000.1", "0.7", "0", "4"})})},
                                            {"ts", "1714550950123"}}}));
  }
  if (path == "/api/v5/market/candles") {
    return FakeReply::okx(Json::array({Json::array(
        {"1714550400000", "64900", "65100", "64800", "65000.1", "12.5", "812000", "812000", "1"})}));
  }
  if (path == "/api/v5/public/instruments") {
    std::string inst = query.count("instId") ? query["instId"] : "BTC-USDT";
    // With no dash, `substr(0, npos)` makes the whole id the base currency and the quote currency
    // is empty.
    auto dash = inst.find('-');
    return FakeReply::okx(Json::array({Json{{"instType", "SPOT"},
                                            {"instId", inst},
                                            {"baseCcy", inst.substr(0, dash)},
                                            {"quoteCcy", dash == std::string::npos ? "" : inst.substr(dash + 1)},
                                            {"minSz", "0.00001"},
                                            {"lotSz", "0.00000001"},
                                            {"tickSz", "0.1"},
                                            {"state", "live"}}}));
  }
  if (path == "/api/v5/trade/orders-pending") return FakeReply::okx(Json::array());
  if (path == "/api/v5/trade/cancel-order") {
    return FakeReply::okx(Json::array(
        {Json{{"ordId", member("ordId", "")}, {"clOrdId", ""}, {"sCode", "0"}, {"sMsg", ""}, {"ts", "1714550950123"}}}));
  }
  if (path == "/api/v5/trade/order-algo") {
    return FakeReply::okx(Json::array({Json{{"algoId", "681096944655273984"}, {"clOrdId", ""}, {"algoClOrdId", ""},
                                            {"sCode", "0"}, {"sMsg", ""}, {"tag", ""}}}));
  }
  // POST places an order; any other method on the same path is an order query, answered below.
  if (path == "/api/v5/trade/order" && request.method == "POST") {
    return FakeReply::okx(Json::array({Json{{"ordId", "312269865356374016"}, {"clOrdId", ""}, {"tag", ""},
                                            {"sCode", "0"}, {"sMsg", "Order placed"}, {"ts", "1714550950123"}}}));
  }
  if (path == "/api/v5/trade/order") {
    // `query` is a local copy, so operator[] on a missing key only adds "" to it and echoes an
    // empty instId or ordId.
    return FakeReply::okx(Json::array({Json{{"instId", query["instId"]}, {"ordId", query["ordId"]},
                                            {"state", "filled"}, {"avgPx", "65000.1"}, {"fillPx", "65000.1"},
                                            {"accFillSz", "0.001"}, {"sz", "0.001"}, {"side", "buy"},
                                            {"ordType", "market"}}}));
  }
  // Unknown paths get 404 with the exchange-style envelope rather than HTML.
  return FakeReply::json(Json{{"code", "50000"}, {"msg", "Not Found"}, {"data", Json::array()}}, 404);
}

// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE; a partial send is
// resumed from where it stopped.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Headers become [name, value] pairs so that their order and any duplicates survive in the JSON.
Json reply_to_json(const RecordedRequest& r) {
  Json headers = Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
  return Json{{"venue", r.venue == Venue::us ? "us" : "global"}, {"connection", r.connection},
              {"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}};
}

}  // namespace

// One listening socket per venue; `idle` lets `serve` notice when the last waiting worker has
// taken a connection.
struct FakeExchange::Listener {
  Venue venue = Venue::us;
  int fd = -1;
  int port = 0;
  /// Workers waiting for a connection.
  std::atomic<int> idle{0};
};

FakeReply FakeReply::json(const Json& value, int status) {
  FakeReply r;
  r.status = status;
  r.body = to_json_text(value);
  return r;
}

// The success envelope, with "code" "0" and an empty "msg".
FakeReply FakeReply::okx(Json data) {
  return json(Json{{"code", "0"}, {"msg", ""}, {"data", std::move(data)}});
}

FakeReply FakeReply::okx_error(std::string code, std::string msg, int status) {
  return refusal(std::move(code), std::move(msg), status);
}

// A small HTML page titled with status and reason, as a proxy or load balancer might send instead
// of JSON.
FakeReply FakeReply::html(int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/html";
  std::string title = std::to_string(status) + " " + reason(status);
  r.body = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
           "</h1></body></html>\n";
  return r;
}

FakeReply FakeReply::empty(int status) {
  FakeReply r;
  r.status = status;
  return r;
}

// `handle` closes such a connection with a zero linger time, so the client sees a reset instead of
// an answer.
FakeReply FakeReply::connection_reset() {
  FakeReply r;
  r.reset = true;
  return r;
}

FakeReply FakeReply::delayed(std::chrono::milliseconds delay, FakeReply reply) {
  reply.delay = delay;
  return reply;
}

// The path without its query, taken from the origin form, so absolute-form targets sent through a
// proxy match too.
std::string RecordedRequest::path() const {
  std::string full = path_and_query();
  return full.substr(0, full.find('?'));
}

std::string RecordedRequest::path_and_query() const { return origin_form(target); }

// Letter case is ignored and the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_letters(key, name)) return value;
  }
  return std::nullopt;
}

FakeExchange::FakeExchange(FakeExchangeOptions options) : options_(std::move(options)) {
  // The us listener is always created first, so index 0 is us and index 1 is global, which `port`
  // relies on.
  for (auto [venue, wanted] : {std::pair{Venue::us, options_.us_port}, std::pair{Venue::global, options_.global_port}}) {
    auto listener = std::make_unique<Listener>();
    listener->venue = venue;
    // Not blocking: the workers that a connection wakes race for it, and all but one
    // find nothing to accept.
    listener->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A wanted port of 0 lets the kernel choose; the port actually bound is read back with
    // getsockname below.
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    if (::bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener->fd, 128) != 0) {
      // On failure, this socket and every one already opened are closed before throwing; no worker
      // exists yet because workers start only after both listeners are ready.
      std::string why = std::strerror(errno);
      ::close(listener->fd);
      for (auto& l : listeners_) ::close(l->fd);
      throw std::runtime_error("fake exchange cannot listen on port " + std::to_string(wanted) + ": " + why);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&addr), &len);
    listener->port = ntohs(addr.sin_port);
    listeners_.push_back(std::move(listener));
  }
  for (auto& listener : listeners_) start_worker(*listener);
}

// `stopping_` is set under `mutex_` so that a pause waiting on `stop_signal_` cannot miss the
// notification.
FakeExchange::~FakeExchange() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // A worker may still be starting another; once stopping, none does.
  while (true) {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(workers_mutex_);
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& worker : workers) worker.join();
  }
  // The listening sockets are closed only after every worker has stopped polling them.
  for (auto& listener : listeners_) ::close(listener->fd);
}

int FakeExchange::port(Venue venue) const {
  return listeners_[venue == Venue::us ? 0 : 1]->port;
}

std::string FakeExchange::url(Venue venue) const { return "http://127.0.0.1:" + std::to_string(port(venue)); }

void FakeExchange::point(AppContext& ctx) const {
  ctx.endpoints.us = url(Venue::us);
  ctx.endpoints.global = url(Venue::global);
}

ApiKeys FakeExchange::keys() const { return ApiKeys{options_.api_key, options_.api_secret, options_.passphrase}; }

// Replies for one venue and path are served first in, first out, one per request; the path is
// matched without its query.
void FakeExchange::enqueue(Venue venue, const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  queued_[{venue, path}].push_back(std::move(reply));
}

// A default replaces any earlier one and is not used up; it is served whenever the queue for that
// venue and path is empty.
void FakeExchange::set_default(Venue venue, const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  defaults_[{venue, path}] = std::move(reply);
}

std::vector<RecordedRequest> FakeExchange::requests() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

// Works on a snapshot taken by `requests`, comparing paths without queries, so
// "/api/v5/trade/order?ordId=1" matches "/api/v5/trade/order".
std::vector<RecordedRequest> FakeExchange::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

void FakeExchange::clear_requests() {
  std::lock_guard lock(mutex_);
  recorded_.clear();
}

// A span of zero or less returns at once, reporting only whether the fake is still running.
bool FakeExchange::pause(std::chrono::milliseconds span) {
  if (span.count() <= 0) return !stopping_;
  return pause_until(Clock::now() + span);
}

// Returns true when `due` passes, or has already passed, without a stop; false as soon as the fake
// is stopping.
bool FakeExchange::pause_until(std::chrono::steady_clock::time_point due) {
  if (due <= Clock::now()) return !stopping_;
  std::unique_lock lock(mutex_);
  return !stop_signal_.wait_until(lock, due, [this] { return stopping_.load(); });
}

// `stopping_` is checked under `workers_mutex_`, the lock the destructor swaps under, so no thread
// can be added once the destructor's final swap has found the list empty.
void FakeExchange::start_worker(Listener& listener) {
  std::lock_guard lock(workers_mutex_);
  if (stopping_) return;
  // `idle` is counted before the thread runs, so a connection arriving meanwhile cannot also make
  // the accepting worker think it was the last idle one.
  ++listener.idle;
  workers_.emplace_back([this, &listener] { serve(listener); });
}

void FakeExchange::serve(Listener& listener) {
  // Each worker takes connections itself, and the one that takes the last idle worker's
  // place starts another first: a connection never waits for a thread to be made (as the
  // exchange's own servers do not), and a held one never keeps the next from being served.
  while (!stopping_) {
    pollfd p{listener.fd, POLLIN, 0};
    // The 50 ms poll timeout makes each worker check `stopping_` regularly even when no connection
    // arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // another worker was first
    // Example: with one idle worker, `fetch_sub` returns 1, so a second worker starts before this
    // one handles its connection; afterwards `idle` is 2. The pool grows to the largest number of
    // connections open at once and does not shrink.
    if (listener.idle.fetch_sub(1) == 1) start_worker(listener);
    // Connection numbers start at 1 and are shared by both listeners, so requests on one
    // keep-alive connection share a number.
    handle(listener, fd, ++connections_);
    ++listener.idle;
  }
}

// Serves one connection, possibly with several requests on it, and always closes it before
// returning.
void FakeExchange::handle(Listener& listener, int fd, int connection) {
  std::string data;
  auto give_up = Clock::now() + std::chrono::seconds(10);
  // Returns false on a stop, when the request's 10 s deadline passes, or on a poll error, end of
  // stream or receive error; each true result has appended at least one byte.
  auto read_more = [&]() {
    while (!stopping_ && Clock::now() < give_up) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  };

  // One request after the other on the connection; without keep_alive the first answer
  // ends it.
  while (true) {
    // Each request gets its own 10 s to arrive, so a long keep-alive connection is not cut by the
    // first request's deadline.
    give_up = Clock::now() + std::chrono::seconds(10);
    size_t head_end = std::string::npos;
    size_t content_length = 0;
    RecordedRequest request;
    request.venue = listener.venue;
    request.connection = connection;
    bool complete = false;
    Clock::time_point arrived;
    while (true) {
      // Every HTTP method starts with an uppercase letter, so any other first byte means a
      // non-HTTP client.
      if (!data.empty() && (data[0] < 'A' || data[0] > 'Z')) {
        // Not HTTP at all (a TLS hello, say): answer as a plain HTTP server would.
        send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        return;
      }
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string_view head(data.data(), head_end);
          request.raw_head = std::string(head);
          auto line_end = head.find("\r\n");
          std::string_view request_line = head.substr(0, line_end);
          auto sp1 = request_line.find(' ');
          auto sp2 = request_line.rfind(' ');
          // A request line without two spaces, such as "GET /", ends the connection without an
          // answer.
          if (sp1 == std::string_view::npos || sp2 == sp1) break;
          request.method = std::string(request_line.substr(0, sp1));
          request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
          // A head that is only a request line has no headers.
          std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
          while (!rest.empty()) {
            auto end = rest.find("\r\n");
            std::string_view line = rest.substr(0, end);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
              request.headers.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(trim(line.substr(colon + 1))));
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
          }
          if (auto length = request.header("Content-Length")) {
            try {
              content_length = std::stoul(*length);
            } catch (const std::exception&) {
              // A Content-Length that std::stoul cannot read drops the connection without an
              // answer.
              break;
            }
          }
          if (content_length > kMaxBody) break;
        } else if (data.size() > kMaxHead) {
          break;
        }
      }
      // Bytes after this body stay in `data` and begin the next request on a keep-alive
      // connection.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + content_length) {
        request.body = data.substr(head_end + 4, content_length);
        data.erase(0, head_end + 4 + content_length);
        arrived = Clock::now();
        complete = true;
        break;
      }
      if (!read_more()) break;
    }
    if (!complete) {
      ::close(fd);
      return;
    }

    FakeReply reply;
    // Control requests are neither recorded nor gated, so scripting the fake never shows up in
    // `requests`.
    if (options_.control_paths && request.path().starts_with("/__fake/")) {
      try {
        reply = control(request);
      } catch (const std::exception& e) {
        // A control handler that throws is answered with 400 and the exception's text.
        reply = FakeReply::json(Json{{"error", e.what()}}, 400);
      }
    } else {
      {
        std::lock_guard lock(mutex_);
        recorded_.push_back(request);
      }
      reply = answer(request);
    }

    if (reply.reset) {
      // A zero linger time makes close() send a reset instead of an orderly end.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
      return;
    }
    // The latency counts from the request's arrival, so that the fake's own work on it
    // is inside the latency rather than added to it.
    if (!pause_until(arrived + options_.latency) || !pause(reply.delay)) {
      ::close(fd);
      return;
    }
    auto asks_close = request.header("Connection");
    // Keep-alive holds only when the option is on and the client did not send "Connection: close"
    // (letter case ignored).
    const bool keep = options_.keep_alive && !(asks_close && same_letters(*asks_close, "close"));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // A connection closed after the answer without saying so is a server whose idle limit
    // ran out.
    head += keep || reply.close_after ? "\r\n" : "Connection: close\r\n\r\n";
    bool sent = false;
    if (reply.body_delay.count() == 0) {
      // One write: a body sent after the headers would wait for the client's delayed
      // acknowledgement of them (Nagle), some 40 ms that the real exchange does not add.
      sent = send_all(fd, head + reply.body + reply.trailing);
    } else if (send_all(fd, head) && pause(reply.body_delay)) {
      sent = send_all(fd, reply.body + reply.trailing);
    }
    // After a failed send, a request to close, or `close_after`, the write side is shut before
    // closing, so the client reads the whole answer before the end.
    if (!sent || !keep || reply.close_after) {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return;
    }
  }
}

// Checks the four access headers in a fixed order, and the first failure is the answer: a missing
// or empty header (its own code, key before sign before timestamp before passphrase), a repeated
// header, headers out of order, a wrong key, a badly shaped timestamp, a wrong passphrase, a wrong
// signature, and finally, for POST, a non-JSON content type (415) or a body that is not a JSON
// object (400).
std::optional<FakeReply> FakeExchange::refuse_signature(const RecordedRequest& request) const {
  static const char* names[] = {"OK-ACCESS-KEY", "OK-ACCESS-SIGN", "OK-ACCESS-TIMESTAMP", "OK-ACCESS-PASSPHRASE"};
  static const char* missing_codes[] = {"50103", "50106", "50107", "50104"};
  std::string values[4];
  int first_index[4] = {-1, -1, -1, -1};
  int counts[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < request.headers.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      if (same_letters(request.headers[i].first, names[k])) {
        // Only the first occurrence of each header supplies its value and position; later ones
        // only raise the count.
        if (counts[k]++ == 0) {
          first_index[k] = static_cast<int>(i);
          values[k] = request.headers[i].second;
        }
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (values[k].empty()) {
      return refusal(missing_codes[k], std::string("Request header \"") + names[k] + "\" cannot be empty");
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (counts[k] > 1) return refusal("50113", std::string("Request header \"") + names[k] + "\" given twice");
  }
  // Positions compare first occurrences in header order; all four are at least 0 here because an
  // absent header was already refused.
  if (!(first_index[0] < first_index[1] && first_index[1] < first_index[2] && first_index[2] < first_index[3])) {
    return refusal("50113", "OK-ACCESS headers out of order");
  }
  if (values[0] != options_.api_key) return refusal("50111", "Invalid OK-ACCESS-KEY");
  if (!is_okx_timestamp(values[2])) return refusal("50112", "Invalid OK-ACCESS-TIMESTAMP");
  if (values[3] != options_.passphrase) return refusal("50105", "Request header \"OK-ACCESS-PASSPHRASE\" incorrect");
  // The exchange signs the method as sent, the target as sent and the body byte for byte.
  std::string prehash = values[2] + request.method + request.path_and_query() + request.body;
  if (values[1] != okx_signature(prehash, options_.api_secret)) return refusal("50113", "Invalid Sign");
  if (request.method == "POST") {
    auto type = request.header("Content-Type");
    if (!type || !type->starts_with("application/json")) {
      return refusal("50000", "Content-Type must be application/json", 415);
    }
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return refusal("50000", "Body is not a JSON object", 400);
  }
  return std::nullopt;
}

// The gate sees every recorded request, signed or not, and runs before the signature check;
// scripted replies are used only for requests that pass both.
FakeReply FakeExchange::answer(const RecordedRequest& request) {
  const std::string path = request.path();
  if (options_.gate) {
    if (auto refused = options_.gate(request)) return *refused;
  }
  if (is_signed_path(path)) {
    if (auto refused = refuse_signature(request)) return *refused;
  }
  {
    std::lock_guard lock(mutex_);
    auto queue = queued_.find({request.venue, path});
    if (queue != queued_.end() && !queue->second.empty()) {
      // The reply is moved out and popped under the lock, so two connections never get the same
      // queued reply.
      FakeReply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    auto fallback = defaults_.find({request.venue, path});
    if (fallback != defaults_.end()) return fallback->second;
  }
  return builtin(request);
}

// Control paths let a test that starts the fake's program script it over HTTP:
// POST /__fake/enqueue?venue=us&path=/api/v5/... and /__fake/default with a body of
// {"status", "body" or "json", "content_type", "delay_ms", "body_delay_ms", "reset",
// "close_after"};
// GET /__fake/requests; POST /__fake/clear.
FakeReply FakeExchange::control(const RecordedRequest& request) {
  const std::string path = request.path();
  if (path == "/__fake/requests") {
    Json all = Json::array();
    for (auto& r : requests()) all.push_back(reply_to_json(r));
    return FakeReply::json(all);
  }
  if (path == "/__fake/clear") {
    clear_requests();
    return FakeReply::json(Json{{"ok", true}});
  }
  if (path == "/__fake/enqueue" || path == "/__fake/default") {
    auto query = query_of(request.path_and_query());
    Json script = Json::parse(request.body, nullptr, false);
    if (!script.is_object() || !query.count("path")) return FakeReply::json(Json{{"error", "bad script"}}, 400);
    FakeReply reply;
    reply.status = script.value("status", 200);
    reply.content_type = script.value("content_type", std::string("application/json"));
    if (script.contains("json")) {
      reply.body = to_json_text(script["json"]);
    } else {
      reply.body = script.value("body", std::string());
    }
    reply.delay = std::chrono::milliseconds(script.value("delay_ms", 0));
    reply.body_delay = std::chrono::milliseconds(script.value("body_delay_ms", 0));
    reply.reset = script.value("reset", false);
    reply.close_after = script.value("close_after", false);
    Venue venue = query["venue"] == "global" ? Venue::global : Venue::us;
    if (path == "/__fake/enqueue") {
      enqueue(venue, query["path"], std::move(reply));
    } else {
      set_default(venue, query["path"], std::move(reply));
    }
    return FakeReply::json(Json{{"ok", true}});
  }
  return FakeReply::json(Json{{"error", "unknown control path"}}, 404);
}

// Asks the kernel for a free loopback port by binding to port 0, reads back the port it chose and
// closes the socket, so the caller can bind that port itself.
int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace korvex::testing
