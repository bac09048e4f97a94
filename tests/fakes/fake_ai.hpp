#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_exchange.hpp"
#include "state/app_context.hpp"

namespace korvex::testing {

struct FakeAiOptions {
  /// 0: any free port.
  int port = 0;
  /// When set, only "Bearer {api_key}" is let in; otherwise any bearer token is.
  std::optional<std::string> api_key;
  /// Added to every answer.
  std::chrono::milliseconds latency{0};
  /// Serve the /__fake/ control paths (for the fake's program).
  bool control_paths = false;
  /// Serve further requests on a connection after an answer, as the service does.
  bool keep_alive = false;
};

/// A loopback stand-in for the AI chat-completions service, on plain HTTP. It records
/// every request (the head byte for byte, headers in order, the body) and checks what
/// the service checks: POST to /api/v1/chat/completions, an Authorization bearer token,
/// a JSON body holding "model" and "messages" (else 404, 405, 401 or 400 with the
/// service's JSON error). Accepted requests get the scripted replies in order, then the
/// default, which at first is a completion answering "NONE". Any `FakeReply` can be
/// scripted: a status, HTML, an empty body, a delay or a connection reset.
class FakeAi {
 public:
  explicit FakeAi(FakeAiOptions options = {});

  int port() const;
  /// "http://127.0.0.1:{port}".
  std::string url() const;
  /// Points the context's AI endpoint at this fake.
  void point(AppContext& ctx) const;

  void enqueue(FakeReply reply);
  void set_default(FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  /// Connections accepted so far, with or without a request on them.
  int accepted_connections() const { return server_.accepted_connections(); }
  void clear_requests();

  /// A chat completion whose first choice's message holds `content`.
  static FakeReply completion(const std::string& content);
  /// The service's error envelope {"error":{"code":status,"message":message}}.
  static FakeReply error(int status, const std::string& message);

 private:
  FakeExchange server_;
};

}  // namespace korvex::testing
