// The web server as it was before it moved to Boost.Beast, kept only as a yardstick for
// bench_web: the same dashboard and commands on cpp-httplib, run as the background
// instance would run it (settings folder and port as korvex-pro-testing takes them).
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "commands/api_dispatcher.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/tcp_listener.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/http_rules.hpp"
#include "shell/test_endpoints.hpp"
#include "shell/web_password.hpp"
#include "shell/web_server.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

struct OldServerOptions {
  std::string host = "0.0.0.0";
  /// 0 takes any free port (tests).
  int port = 8321;
  int backlog = 128;
  /// Connections are served by this many threads; an idle keep-alive connection holds
  /// one, so a single worker would let one browser block everyone.
  std::size_t worker_threads = 16;
  /// A client that sends nothing, or takes in nothing, for this long is cut off.
  std::chrono::seconds read_timeout{5};
  std::chrono::seconds keep_alive_timeout{5};
  /// Requests served on one connection before it is closed, so that busy connections
  /// take turns with waiting ones.
  std::size_t keep_alive_requests = 100;
  std::size_t max_body_bytes = 1024 * 1024;
  /// Tests put a dispatcher of their own here.
  ApiDispatch dispatch;
};

/// The web server as it was on cpp-httplib: worker threads per connection, requests
/// then handled one at a time.
class HttplibWebServer {
 public:
  HttplibWebServer(AppContext& ctx, OldServerOptions options);
  ~HttplibWebServer();
  HttplibWebServer(const HttplibWebServer&) = delete;
  WebServer& operator=(const HttplibWebServer&) = delete;

  /// Starts listening. Failure carries the system's text ("Address already in use").
  Status listen();
  /// The port listened on, once `listen` succeeded.
  int port() const;
  /// Answers requests until `stop`; returns at once when not listening or stopped.
  void serve();
  /// Ends `serve` from any thread, also before it started; idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};



namespace {

constexpr const char* kPlainText = "text/plain; charset=UTF-8";
/// httplib matches routes on the decoded path; this matches every path, line breaks too.
constexpr const char* kEveryPath = R"([\s\S]*)";

/// httplib's server on a listening socket of our own: its own would set SO_REUSEPORT,
/// which lets a second instance share the port, and a backlog of 5.
class HttpServer : public httplib::Server {
 public:
  void adopt_listener(int fd) { svr_sock_ = fd; }
  void drop_listener() {
    socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) close_tcp_listener(fd);
  }
};

bool routed_by_httplib(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" || method == "PATCH" ||
         method == "DELETE" || method == "OPTIONS";
}

struct Body {
  std::string bytes;
  bool too_large = false;
};

/// A Content-Length value: decimal digits only.
bool parse_length(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_content(text, kPlainText);
}

}  // namespace

struct HttplibWebServer::Impl {
  Impl(AppContext& ctx_, OldServerOptions options_)
      : ctx(ctx_), options(std::move(options_)), auth(web_password_file(ctx.config_dir)) {
    if (!options.dispatch) options.dispatch = dispatch_api_command;
  }

  AppContext& ctx;
  OldServerOptions options;
  HttpServer http;
  WebAuthenticator auth;
  /// Held while one request's command or file lookup runs, so that requests are handled
  /// one at a time; reading and writing the connections goes on beside it.
  std::mutex request_mutex;
  std::mutex lifecycle_mutex;
  bool stopped = false;
  bool listening = false;
  int port = -1;
  std::atomic<bool> password_hint_logged{false};

  void configure() {
    const std::size_t workers = options.worker_threads;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http.set_read_timeout(static_cast<time_t>(options.read_timeout.count()), 0);
    http.set_write_timeout(static_cast<time_t>(options.read_timeout.count()), 0);
    http.set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_timeout.count()));
    http.set_keep_alive_max_count(options.keep_alive_requests);
    http.set_payload_max_length(options.max_body_bytes);

    httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, nullptr);
    };
    httplib::Server::HandlerWithContentReader body_handler =
        [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          handle(req, res, &reader);
        };
    http.Get(kEveryPath, handler);
    http.Options(kEveryPath, handler);
    http.Post(kEveryPath, body_handler);
    http.Put(kEveryPath, body_handler);
    http.Patch(kEveryPath, body_handler);
    http.Delete(kEveryPath, body_handler);
    // CONNECT, TRACE and PRI have no routes in httplib; they get the same rules (their
    // bodies are never read).
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (routed_by_httplib(req.method)) return httplib::Server::HandlerResponse::Unhandled;
      handle(req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    });
    // httplib's own refusals come without a body.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      if (res.status == 413) {
        res.set_content("Payload Too Large", kPlainText);
      } else if (res.status == 400) {
        res.set_content("Bad Request", kPlainText);
      } else if (res.status == 414) {
        res.set_content("URI Too Long", kPlainText);
      } else {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      return httplib::Server::HandlerResponse::Handled;
    }));
  }

  void note_password_state(WebAuthenticator::Verdict verdict) {
    if (verdict != WebAuthenticator::Verdict::no_password && verdict != WebAuthenticator::Verdict::unreadable_password) {
      return;
    }
    if (password_hint_logged.exchange(true)) return;
    if (verdict == WebAuthenticator::Verdict::no_password) {
      append_bot_log(ctx,
                     "\xF0\x9F\x94\x92 Web access is locked: no web password is set. Run korvex-pro "
                     "--set-web-password on this machine to set one.");
    } else {
      append_bot_log(ctx,
                     "\xF0\x9F\x94\x92 Web access is locked: the web password file cannot be read. Run korvex-pro "
                     "--set-web-password on this machine to set the password again.");
    }
  }

  /// Reads the body through `reader` (nullptr: the method has none to read), at most
  /// `max_body_bytes` of it. A body that stays unread would be taken for the next
  /// request on the connection, so the reply then asks the client to close it.
  Body read_body(const httplib::Request& req, const httplib::ContentReader* reader, httplib::Response& res) {
    Body body;
    bool announced = req.has_header("Transfer-Encoding") ||
                     (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    // Without a length or chunks a request has no body; httplib would wait for the
    // connection to close instead.
    if (!announced) return body;
    if (reader == nullptr) {
      res.set_header("Connection", "close");
      return body;
    }
    // httplib would read and discard a whole announced body that is too long.
    std::uint64_t announced_length = 0;
    if (req.has_header("Content-Length") &&
        (!parse_length(req.get_header_value("Content-Length"), announced_length) ||
         announced_length > options.max_body_bytes)) {
      body.too_large = true;
      res.set_header("Connection", "close");
      return body;
    }
    bool complete = (*reader)([&](const char* data, std::size_t length) {
      if (body.bytes.size() + length > options.max_body_bytes) {
        body.too_large = true;
        return false;
      }
      body.bytes.append(data, length);
      return true;
    });
    if (!complete) res.set_header("Connection", "close");
    return body;
  }

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (req.method == "OPTIONS") {
      read_body(req, reader, res);
      res.status = 200;
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
      return;
    }
    // Checked before taking the request lock: a wrong guess costs a slow hash, which
    // should not hold up requests that carry known credentials.
    WebAuthenticator::Verdict verdict = auth.check(req.get_header_value("Authorization"));
    // The body is read before the lock too, so that a slow upload holds up no one.
    Body body = read_body(req, reader, res);
    if (verdict != WebAuthenticator::Verdict::allowed) {
      note_password_state(verdict);
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"Korvex Pro\", charset=\"UTF-8\"");
      res.set_content("Unauthorized", kPlainText);
      return;
    }
    if (body.too_large) {
      answer_text(res, 413, "Payload Too Large");
      return;
    }

    try {
      if (req.target.compare(0, kApiPrefix.size(), kApiPrefix) == 0) {
        handle_command(req, body.bytes, res);
      } else {
        std::lock_guard lock(request_mutex);
        serve_file(req.target, res);
      }
    } catch (const std::exception&) {
      res = httplib::Response();
      answer_text(res, 500, "Internal error");
    }
  }

  void handle_command(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    // A browser lets any page send a simple cross-site POST (a form, text/plain), but
    // never one with a JSON content type; commands accept only the latter.
    if (req.method != "POST") {
      answer_text(res, 405, "Method Not Allowed");
      res.set_header("Allow", "POST, OPTIONS");
      return;
    }
    if (!is_json_content_type(req.get_header_value("Content-Type"))) {
      answer_text(res, 415, "Unsupported Media Type");
      return;
    }
    std::string name = req.target.substr(kApiPrefix.size());
    Json args = api_arguments_of_body(body);
    Outcome<std::string> reply = fail("");
    {
      std::lock_guard lock(request_mutex);
      reply = options.dispatch(ctx, name, args);
    }
    if (!reply.ok()) {
      answer_text(res, 500, reply.error());
      return;
    }
    res.status = 200;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(reply.value(), "application/json");
  }

  void serve_file(const std::string& target, httplib::Response& res) {
    std::string path = file_path_for_target(target);
    std::optional<EmbeddedAsset> asset = lookup_embedded_asset(path);
    std::string content_type(content_type_for_path(path));
    if (!asset) {
      asset = lookup_embedded_asset("index.html");
      content_type = "text/html";
    }
    if (!asset) {
      answer_text(res, 404, "Not Found");
      return;
    }
    res.status = 200;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(asset->bytes.data(), asset->bytes.size(), content_type);
  }
};

HttplibWebServer::HttplibWebServer(AppContext& ctx, OldServerOptions options)
    : impl_(std::make_unique<Impl>(ctx, std::move(options))) {
  impl_->configure();
}

HttplibWebServer::~HttplibWebServer() { stop(); }

Status HttplibWebServer::listen() {
  std::lock_guard lock(impl_->lifecycle_mutex);
  if (impl_->stopped) return fail("the server was stopped");
  if (impl_->listening) return done();
  Outcome<int> fd = open_tcp_listener(impl_->options.host, impl_->options.port, impl_->options.backlog);
  if (!fd.ok()) return fd.failure();
  impl_->port = listener_port(fd.value());
  impl_->http.adopt_listener(fd.value());
  impl_->listening = true;
  return done();
}

int HttplibWebServer::port() const { return impl_->port; }

void HttplibWebServer::serve() {
  {
    std::lock_guard lock(impl_->lifecycle_mutex);
    if (impl_->stopped || !impl_->listening) return;
  }
  impl_->note_password_state(impl_->auth.password_state());
  impl_->http.listen_after_bind();
}

void HttplibWebServer::stop() {
  std::lock_guard lock(impl_->lifecycle_mutex);
  impl_->stopped = true;
  impl_->http.drop_listener();
}

}  // namespace korvex

int main() {
  korvex::block_termination_signals();
  korvex::AppContext ctx(korvex::default_config_dir());
  korvex::apply_test_endpoints(ctx.endpoints, [](const char* name) { return std::getenv(name); });
  korvex::OldServerOptions options;
  options.port = ctx.endpoints.web_port;
  korvex::HttplibWebServer server(ctx, options);
  if (!server.listen().ok()) return 1;
  std::thread web([&] { server.serve(); });
  korvex::load_do_not_trade(ctx);
  while (!korvex::wait_for_termination_signal(std::chrono::milliseconds(200))) {
  }
  server.stop();
  web.join();
  return 0;
}
