#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The HTTP command dispatcher the server hands commands to.
using ApiDispatch = std::function<Outcome<std::string>(AppContext&, const std::string& name, const Json& args)>;

struct WebServerOptions {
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

/// The built-in web server: the embedded page and the HTTP command interface behind
/// HTTP Basic authentication with the web password (from the file beside the settings
/// file). Connections are read on worker threads; requests are then handled one at a
/// time, so a slow command holds up every later request.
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
  /// Answers requests until `stop`; returns at once when not listening or stopped.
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
