#include "platform/https_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/text.hpp"
#include "platform/curl_library.hpp"

namespace korvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Reached only through a built client, which has loaded libcurl.
const CurlCalls& curl_api() { return *curl_calls().value(); }

bool same_letters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  std::chrono::milliseconds limit{0};
  bool body_has_own_limit = true;
  SteadyClock::time_point deadline;
  bool read_body = true;
  bool headers_done = false;
  bool body_too_large = false;
  long pending_status = 0;
  HttpHeaders pending_headers;
  HttpReply reply;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.headers_done) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply is over, or this is the first one.
    t.pending_headers.clear();
    t.pending_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        t.pending_status = t.pending_status * 10 + (c - '0');
      }
    }
    return n;
  }
  if (line.empty()) {
    if (t.pending_status >= 200) {
      t.reply.status = t.pending_status;
      t.reply.headers = std::move(t.pending_headers);
      t.headers_done = true;
      // The body gets a time limit of its own, counted from the end of the headers.
      if (t.body_has_own_limit) t.deadline = SteadyClock::now() + t.limit;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.pending_headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.read_body) return n;
  if (t.reply.body.size() + n > kMaxReplyBodyBytes) {
    t.body_too_large = true;
    return 0;  // makes libcurl abort the transfer
  }
  t.reply.body.append(data, n);
  return n;
}

// Hands the request body to libcurl piece by piece. Without a way to wind it back,
// libcurl fails the transfer rather than send the body a second time.
size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto& rest = *static_cast<std::string_view*>(user);
  const size_t n = std::min(size * count, rest.size());
  std::copy_n(rest.data(), n, buffer);
  rest.remove_prefix(n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_api().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_api().multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};

std::string describe(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') {
    std::string text(error_buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_api().easy_strerror(code);
}

// The connections, DNS answers and TLS sessions a thread keeps between its requests
// live in its multi handle; the easy handle is reset after each request.
struct ThreadSession {
  /// Every socket the thread's connections use, with whether it carries HTTP/1 (where
  /// nothing may arrive between a reply and the next request).
  std::map<curl_socket_t, bool> sockets;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;

  ~ThreadSession() { close_all(); }

  void close_all() {
    multi.reset();  // closes the kept connections
    easy.reset();
    sockets.clear();
  }

  /// Bytes waiting on an idle HTTP/1 connection would be read as the next request's
  /// reply (libcurl takes such a connection as alive): the thread then starts afresh.
  void drop_if_unclean() {
    for (const auto& [fd, http1] : sockets) {
      if (!http1) continue;
      pollfd p{fd, POLLIN, 0};
      char byte = 0;
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        close_all();
        return;
      }
    }
  }
};

ThreadSession& thread_session() {
  thread_local ThreadSession session;
  return session;
}

// Enough for both exchange origins, the AI service and a proxy.
constexpr long kKeptConnections = 8;
constexpr long kBodyConnectionIdleSeconds = 30;

// Kept connections outlive their request: a program started meanwhile must not inherit them.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<ThreadSession*>(user)->sockets[fd] = true;
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  static_cast<ThreadSession*>(user)->sockets.erase(fd);
  return ::close(fd);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_letters(key, name)) return value;
  }
  return std::nullopt;
}

Outcome<HttpsClient> HttpsClient::build(std::chrono::milliseconds time_limit, LimitScope scope) {
  if (Outcome<const CurlCalls*> loaded = curl_calls(); !loaded) return loaded.failure();
  return HttpsClient(std::max(time_limit, std::chrono::milliseconds(1)), scope);
}

Outcome<HttpReply> HttpsClient::send(const HttpRequest& request) const {
  const CurlCalls& api = curl_api();
  ThreadSession& session = thread_session();
  session.drop_if_unclean();
  if (!session.multi) {
    session.multi.reset(api.multi_init());
    if (session.multi) api.multi_setopt(session.multi.get(), CURLMOPT_MAXCONNECTS, kKeptConnections);
  }
  if (!session.easy) session.easy.reset(api.easy_init());
  if (!session.easy || !session.multi) return fail("Could not start an HTTP transfer");
  CURLM* multi = session.multi.get();

  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.limit = time_limit_;
  transfer.body_has_own_limit = scope_ == LimitScope::each_phase;
  transfer.read_body = request.read_body;

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = api.slist_append(header_list.get(), line.c_str());
    if (grown) {
      (void)header_list.release();
      header_list.reset(grown);
    }
    return grown != nullptr;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || same_letters(name, "Content-Type");
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return fail("Out of memory building the request headers");
    }
  }
  // No 100-continue round trip, and no form content type that the caller did not ask for.
  if (!add_header("Expect:") || (!has_content_type && !add_header("Content-Type:"))) {
    return fail("Out of memory building the request headers");
  }

  std::string_view upload = request.body;
  CURL* h = session.easy.get();
  // Taken off the multi handle and cleared of every option on the way out, so that no
  // pointer into this call outlives it; the connection stays in the multi handle's cache
  // only when the exchange ended cleanly (libcurl closes one left half-way).
  struct Detach {
    CURLM* multi;
    CURL* easy;
    bool added = false;
    ~Detach() {
      if (added) curl_api().multi_remove_handle(multi, easy);
      curl_api().easy_reset(easy);
    }
  } detach{multi, h};

  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl sends a request again, unasked, when a kept connection turns out to be dead
  // before any reply byte. Harmless for a read; a body is handed over so that it cannot
  // go out twice (below); any other request that is not a read never meets a kept
  // connection, as its second sending could not be stopped.
  if (request.method != "GET" && request.body.empty()) api.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Servers end idle connections after a while; one they are ending just as a body goes
  // out would fail that request, so a body takes only recently used connections.
  if (!request.body.empty()) api.easy_setopt(h, CURLOPT_MAXAGE_CONN, kBodyConnectionIdleSeconds);
  api.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &session);
  api.easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  api.easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &session);
  api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // On Windows this takes the operating system's store; elsewhere libcurl already uses
  // the system's bundle.
  api.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(time_limit_.count()));
  api.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "GET") {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      api.easy_setopt(h, CURLOPT_POST, 1L);
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      api.easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
      api.easy_setopt(h, CURLOPT_READDATA, &upload);
    } else if (request.method == "POST") {
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      api.easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }

  if (api.multi_add_handle(multi, h) != CURLM_OK) return fail("Could not start an HTTP transfer");
  detach.added = true;

  // The multi loop lets us hold two deadlines (headers, then body) at millisecond
  // precision; libcurl's own timeout would be one limit for the whole exchange.
  transfer.deadline = SteadyClock::now() + time_limit_;
  int running = 1;
  while (true) {
    CURLMcode mc = api.multi_perform(multi, &running);
    if (mc != CURLM_OK) return fail(api.multi_strerror(mc));
    if (transfer.headers_done && !transfer.read_body) return std::move(transfer.reply);
    if (running == 0) break;
    auto now = SteadyClock::now();
    if (now >= transfer.deadline) {
      return fail(fill(transfer.headers_done ? "Timed out after {} ms reading the reply body"
                                             : "Timed out after {} ms waiting for the reply",
                       {std::to_string(time_limit_.count())}));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline - now).count();
    mc = api.multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)), nullptr);
    if (mc != CURLM_OK) return fail(api.multi_strerror(mc));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = api.multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (transfer.body_too_large) {
    return fail(fill("Reply body larger than {} MiB", {std::to_string(kMaxReplyBodyBytes >> 20)}));
  }
  if (result == CURLE_SEND_FAIL_REWIND) {
    return fail("The connection was lost before the reply, and the request was not sent again");
  }
  if (result != CURLE_OK) return fail(describe(result, error_buffer));
  if (!transfer.headers_done) return fail("The server closed the connection without a reply");
  // HTTP/2 keeps each reply to its own stream, and its connections hear from the server
  // between requests by design; libcurl reads those itself.
  curl_socket_t used = CURL_SOCKET_BAD;
  long version = 0;
  if (api.easy_getinfo(h, CURLINFO_ACTIVESOCKET, &used) == CURLE_OK &&
      api.easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && used != CURL_SOCKET_BAD) {
    if (auto it = session.sockets.find(used); it != session.sockets.end()) it->second = version < CURL_HTTP_VERSION_2_0;
  }
  return std::move(transfer.reply);
}

}  // namespace korvex
