#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "shell/web_password.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The HTTP command dispatcher the server hands commands to.
using ApiDispatch = std::function<Outcome<std::string>(AppContext&, const std::string& name, const Json& args)>;

struct WebServerOptions {
  std::string host = "0.0.0.0";
  /// 0 takes any free port (tests).
  int port = 8321;
  int backlog = 128;
  /// A request (header and body) must arrive whole within this long of the moment the
  /// server started waiting for it, or the connection is closed.
  std::chrono::milliseconds request_deadline{10000};
  /// A connection that sends nothing for this long while a request is awaited is closed.
  std::chrono::milliseconds idle_limit{5000};
  /// A reply that the client does not take in within this long ends the connection.
  std::chrono::milliseconds write_limit{10000};
  /// The request line and header fields together; more gets 431.
  std::size_t max_header_bytes = 16 * 1024;
  /// Bodies beyond this get 413.
  std::size_t max_body_bytes = 1024 * 1024;
  /// Open connections beyond this push out the oldest one that has no request in hand.
  /// Also kept below the process's limit of open files.
  std::size_t max_connections = 10000;
  /// Threads that read and write the connections (each connection stays on one).
  std::size_t io_threads = 2;
  /// How long a 429 for guessing while it is closed is held back.
  std::chrono::milliseconds limited_pause{500};
  /// When password guessing closes, and how often it is reported.
  GuessLimiter::Limits guessing;
  /// Tests put a dispatcher of their own here.
  ApiDispatch dispatch;
};

/// The built-in web server: the embedded page and the HTTP command interface behind
/// HTTP Basic authentication with the web password (from the file beside the settings
/// file). A few I/O threads (the one in `serve` and `io_threads` - 1 more) read and
/// write the connections, each connection on one of them; password hashes run on a
/// thread of their own, one at a time; commands and file lookups run on another, one
/// request at a time, so a slow command holds up every later request. Requests on one connection are answered in order; a reply that
/// closes the connection is the last thing read from it.
class WebServer {
 public:
  WebServer(AppContext& ctx, WebServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Starts listening. Failure carries the system's text ("Address already in use").
  Status listen();
  /// The port listened on, once `listen` succeeded.
  int port() const;
  /// Answers requests until `stop` (or until accepting fails for good); returns at once
  /// when not listening or stopped.
  void serve();
  /// Ends `serve` from any thread, also before it started; idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The web-server thread's body: listens, or logs "Web server failed to start: {}" and
/// returns; logs the local-access line, starts the external access, tells the bot log
/// once when no web password is set, and serves until `server.stop()`.
void run_web_server(AppContext& ctx, WebServer& server);

}  // namespace korvex
