#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex::testing {

/// The exchange's two origins.
enum class Venue { us, global };

/// One scripted answer of the fake exchange.
struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  /// Held back before the status line (a wait for the reply's headers).
  std::chrono::milliseconds delay{0};
  /// Held back after the headers, before the body (a slow body).
  std::chrono::milliseconds body_delay{0};
  /// Closes the connection with a reset instead of answering.
  bool reset = false;
  /// Closes the connection after the answer, without a "Connection: close" in it.
  bool close_after = false;
  /// Sent right behind the body on the same connection (a server that says too much).
  std::string trailing;

  /// Any JSON value, compact.
  static FakeReply json(const Json& value, int status = 200);
  /// The exchange's success envelope: {"code":"0","msg":"","data": data}.
  static FakeReply okx(Json data);
  /// The exchange's error envelope, {"code": code, "msg": msg, "data": []}.
  static FakeReply okx_error(std::string code, std::string msg, int status = 200);
  static FakeReply html(int status = 502);
  static FakeReply empty(int status = 200);
  static FakeReply connection_reset();
  /// `reply` sent only after `delay`.
  static FakeReply delayed(std::chrono::milliseconds delay, FakeReply reply = okx(Json::array()));
};

/// What one request looked like on the wire.
struct RecordedRequest {
  Venue venue = Venue::us;
  /// Which accepted connection it came on; a new connection has a new number.
  int connection = 0;
  std::string method;
  /// The request target exactly as sent (origin form, or absolute form through a proxy).
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The request line and header lines byte for byte, up to the blank line.
  std::string raw_head;

  /// The target's path, without query, scheme or host.
  std::string path() const;
  /// The target's path with its query, without scheme or host.
  std::string path_and_query() const;
  /// The first header of that name, letter case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeExchangeOptions {
  std::string api_key = "fake-api-key";
  std::string api_secret = "fake-api-secret";
  std::string passphrase = "fake-passphrase";
  /// 0: any free port.
  int us_port = 0;
  int global_port = 0;
  /// Every answer leaves this long after its request arrived, at the earliest.
  std::chrono::milliseconds latency{0};
  /// Serve further requests on a connection after an answer, as the exchange does;
  /// otherwise every answer says "Connection: close" and ends its connection.
  bool keep_alive = false;
  /// Serve the /__fake/ control paths (for the fake's program).
  bool control_paths = false;
  /// Checks every recorded request before the scripted replies; an answer it gives is
  /// sent instead (a fake of another service refuses what that service would).
  std::function<std::optional<FakeReply>(const RecordedRequest&)> gate;
};

/// A loopback stand-in for the exchange's REST interface: two plain-HTTP listeners on
/// 127.0.0.1 standing for the US and the global origin. Every signed call (account,
/// trade and asset paths) is checked as the exchange checks it: the four OK-ACCESS
/// headers present, once each and in the order KEY, SIGN, TIMESTAMP, PASSPHRASE, the
/// timestamp of the form 2024-05-01T08:09:10.123Z, the key and passphrase matching, and
/// the signature recomputed from the configured secret over the raw target and body; a
/// refusal is HTTP 401 with the exchange's JSON error. Replies come from a queue per
/// venue and path, then from a default per venue and path, then from built-in answers in
/// the exchange's wire format.
class FakeExchange {
 public:
  explicit FakeExchange(FakeExchangeOptions options = {});
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  int port(Venue venue) const;
  /// "http://127.0.0.1:{port}".
  std::string url(Venue venue) const;
  /// Points the context's US and global endpoints at this fake.
  void point(AppContext& ctx) const;
  /// The key record the fake accepts.
  ApiKeys keys() const;

  /// Queues `reply` for the next request to `path` (no query) on `venue`.
  void enqueue(Venue venue, const std::string& path, FakeReply reply);
  /// Answers every request to `path` on `venue` that finds the queue empty.
  void set_default(Venue venue, const std::string& path, FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  /// Connections accepted so far on either venue, with or without a request on them.
  int accepted_connections() const { return connections_; }
  /// The recorded requests whose path is `path`, on either venue.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

  struct Listener;

 private:
  void start_worker(Listener& listener);
  void serve(Listener& listener);
  void handle(Listener& listener, int fd, int connection);
  FakeReply answer(const RecordedRequest& request);
  std::optional<FakeReply> refuse_signature(const RecordedRequest& request) const;
  FakeReply control(const RecordedRequest& request);
  /// Waits up to `span`; false when the fake is stopping.
  bool pause(std::chrono::milliseconds span);
  bool pause_until(std::chrono::steady_clock::time_point due);

  FakeExchangeOptions options_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::vector<RecordedRequest> recorded_;
  std::map<std::pair<Venue, std::string>, std::deque<FakeReply>> queued_;
  std::map<std::pair<Venue, std::string>, FakeReply> defaults_;

  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

/// A loopback port that nothing listens on (taken from the system, then released).
int unused_loopback_port();

}  // namespace korvex::testing
