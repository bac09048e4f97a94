#include "shell/web_server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/api_dispatcher.hpp"
#include "common/text.hpp"
#include "platform/local_address.hpp"
#include "platform/memory.hpp"
#include "platform/tcp_listener.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/http_rules.hpp"
#include "shell/tunnel.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPlainText = "text/plain; charset=UTF-8";
/// Reads while a header is awaited are small, so that many idle connections cost little.
constexpr std::size_t kHeaderReadBytes = 4096;
constexpr std::size_t kBodyReadBytes = 16384;
/// After a reply that closes the connection, what the client still sends is read and
/// dropped for a moment, so that closing with unread data (which resets the
/// connection) does not destroy the reply before the client has read it.
constexpr std::size_t kDrainBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};
/// Commands waiting behind the one at hand from which the command thread leaves the
/// writing of replies to the I/O threads (measured: fewer cost the tail latency more
/// than the throughput gains).
constexpr int kOffloadBacklog = 8;
/// Open files kept free for everything else the process does.
constexpr rlim_t kSpareFiles = 128;

/// One reply before the I/O thread frames it.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<http::field, std::string>> headers;
  std::string owned_body;
  /// Points into the embedded table, which lives as long as the program.
  std::optional<std::string_view> static_body;
  bool close = false;

  std::string_view body() const { return static_body ? *static_body : std::string_view(owned_body); }
};

Reply text_reply(unsigned status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back(http::field::access_control_allow_origin, "*");
  reply.headers.emplace_back(http::field::content_type, kPlainText);
  reply.owned_body = std::move(text);
  return reply;
}

/// Refusals of the framing itself, before anything was looked at.
Reply refusal(unsigned status) {
  std::string text = status == 431 ? "Request Header Fields Too Large"
                     : status == 413 ? "Payload Too Large"
                                     : "Bad Request";
  Reply reply = text_reply(status, std::move(text));
  reply.close = true;
  return reply;
}

unsigned status_for_parse_error(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

/// Lifts the soft limit of open files to the hard one (a thousand connections must not
/// starve the process) and answers how many connections fit below it.
std::size_t connections_that_fit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  rlim_t room = limit.rlim_cur > 2 * kSpareFiles ? limit.rlim_cur - kSpareFiles : limit.rlim_cur / 2;
  return std::max<std::size_t>(1, std::min<std::size_t>(wanted, static_cast<std::size_t>(room)));
}

/// One thread that runs jobs one at a time, in the order they were posted. Before it
/// sleeps it keeps looking for work for a few tens of microseconds: under load the next
/// command comes within that, and a sleeping thread would cost the poster a wake-up call
/// and the command a trip through the scheduler.
class CommandWorker {
 public:
  CommandWorker() : thread_([this] { run(); }) {}
  ~CommandWorker() { join(); }
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      posted_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
  }

  /// Runs what is queued, then ends the thread; idempotent.
  void join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr int kSpins = 2000;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void run() {
    std::vector<std::function<void()>> batch;
    for (;;) {
      for (int i = 0; i < kSpins && !posted_.load(std::memory_order_acquire); ++i) relax();
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        batch.swap(queue_);
        posted_.store(false, std::memory_order_relaxed);
      }
      for (auto& job : batch) job();
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> queue_;
  std::atomic<bool> posted_{false};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

class Session;

/// One I/O thread's event loop and the sweep over its connections' time limits.
struct IoLoop {
  asio::io_context io{1};
  asio::steady_timer sweep{io};
};

std::vector<std::unique_ptr<IoLoop>> make_loops(std::size_t count) {
  std::vector<std::unique_ptr<IoLoop>> loops;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) loops.push_back(std::make_unique<IoLoop>());
  return loops;
}

struct WebServer::Impl {
  Impl(AppContext& ctx_, WebServerOptions options_)
      : ctx(ctx_),
        options(std::move(options_)),
        auth(web_password_file(ctx.config_dir), options.guessing),
        loops(make_loops(options.io_threads)),
        acceptor(loops.front()->io),
        pause(loops.front()->io),
        report_timer(loops.front()->io) {
    if (!options.dispatch) options.dispatch = dispatch_api_command;
  }

  AppContext& ctx;
  WebServerOptions options;
  WebAuthenticator auth;
  std::size_t max_connections = 1;
  /// Every open connection, oldest first, under `sessions_mutex`.
  std::list<Session*> sessions;
  /// Held around the list of connections, and whenever an I/O thread acts on a
  /// connection that another loop may own (eviction) or closes its own.
  std::mutex sessions_mutex;

  std::mutex lifecycle_mutex;
  bool stopped = false;
  bool listening = false;
  int port = -1;
  std::atomic<bool> password_hint_logged{false};

  // Destroyed in reverse: the worker threads first, then the I/O objects, so that no
  // handler outlives what it refers to. The first loop also accepts and keeps the
  // server's timers; connections are dealt to the loops in turn.
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::size_t active_loops = 1;
  std::size_t next_loop = 0;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  asio::steady_timer report_timer;
  /// Commands run since the allocator last gave its free memory back, and when the
  /// last one ended (steady clock ticks); set on the command thread.
  std::atomic<std::size_t> commands_since_release{0};
  /// Commands posted to the command thread and not yet begun.
  std::atomic<int> queued_commands{0};
  std::atomic<SteadyClock::rep> last_command{0};
  CommandWorker commands;
  asio::thread_pool hashing{1};

  void accept_next();
  void on_accepted(const beast::error_code& ec, tcp::socket socket, IoLoop& loop);
  void evict_one();
  void report_guessing();
  void schedule_housekeeping();
  void schedule_sweep(IoLoop& loop);
  void stop_loops() {
    for (auto& loop : loops) loop->io.stop();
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

  /// Runs on the command thread: one command or file lookup.
  Reply run_command(const std::string& name, const std::string& body) {
    Json args = api_arguments_of_body(body);
    Outcome<std::string> outcome = options.dispatch(ctx, name, args);
    if (!outcome.ok()) return text_reply(500, outcome.error());
    Reply reply;
    reply.headers.emplace_back(http::field::access_control_allow_origin, "*");
    reply.headers.emplace_back(http::field::content_type, "application/json");
    reply.owned_body = std::move(outcome).value();
    return reply;
  }

  static Reply serve_file(const std::string& target) {
    std::string path = file_path_for_target(target);
    std::optional<EmbeddedAsset> asset = lookup_embedded_asset(path);
    std::string content_type(content_type_for_path(path));
    if (!asset) {
      asset = lookup_embedded_asset("index.html");
      content_type = "text/html";
    }
    if (!asset) return text_reply(404, "Not Found");
    Reply reply;
    reply.headers.emplace_back(http::field::access_control_allow_origin, "*");
    reply.headers.emplace_back(http::field::content_type, std::move(content_type));
    reply.static_body = std::string_view(asset->bytes.data(), asset->bytes.size());
    return reply;
  }
};

/// One connection: reads a request, has it handled, writes the reply, and only then
/// reads the next one.
class Session : public std::enable_shared_from_this<Session> {
 public:
  /// `socket` belongs to `loop`, whose thread runs everything of the session but what
  /// the command thread does.
  Session(WebServer::Impl& server, IoLoop& loop, tcp::socket socket)
      : server_(server),
        loop_(loop),
        socket_(std::move(socket)),
        limited_pause_(loop.io),
        buffer_(server.options.max_header_bytes + kBodyReadBytes) {
    {
      std::lock_guard lock(server_.sessions_mutex);
      place_ = server_.sessions.insert(server_.sessions.end(), this);
    }
    // Writes from the command thread must not wait for a slow client.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Session() {
    std::lock_guard lock(server_.sessions_mutex);
    server_.sessions.erase(place_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { begin_request(); }

  /// Whether the connection waits for a request that has not yet arrived whole (and the
  /// command thread does not have it).
  bool awaiting_request() const { return awaiting_ && !closed_ && !evicted_ && !in_command_; }
  /// Whether the command thread has the session now.
  bool in_command() const { return in_command_; }

  bool on(const IoLoop& loop) const { return &loop_ == &loop; }

  /// On the session's loop.
  void close() {
    std::lock_guard lock(server_.sessions_mutex);
    close_locked();
  }

  /// Under the server's `sessions_mutex`, on the session's loop or once the loops stopped.
  void close_locked() {
    closed_ = true;
    op_deadline_ = SteadyClock::time_point::max();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  /// From any loop, under the server's `sessions_mutex`: ends the connection for the
  /// client at once; the session's own loop then sees its read end and closes it.
  void evict_locked() {
    evicted_ = true;
    if (!closed_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

 private:
  using Verdict = WebAuthenticator::Verdict;

  /// Limits the next socket operation: the server's sweep cancels it once `when` has
  /// passed, and sets `timed_out_`. (A timeout must not close the socket: a request cut
  /// off half-way still gets its refusal.) One sweep for all, rather than a timer per
  /// operation, spares the system calls of moving a timer on every read.
  void arm(SteadyClock::time_point when) {
    timed_out_ = false;
    op_deadline_ = when;
  }
  void arm_for(std::chrono::milliseconds limit) { arm(SteadyClock::now() + limit); }
  /// The operation ended: whether it ended by its time limit.
  bool disarm() {
    op_deadline_ = SteadyClock::time_point::max();
    return timed_out_;
  }

 public:
  /// The sweep, on the session's loop.
  void cancel_if_late(SteadyClock::time_point now) {
    if (now < op_deadline_) return;
    op_deadline_ = SteadyClock::time_point::max();
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

 private:

  void begin_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
    parser_->body_limit(server_.options.max_body_bytes);
    parser_->eager(true);
    header_seen_ = false;
    skip_body_ = false;
    authorised_ = false;
    awaiting_ = true;
    deadline_ = SteadyClock::now() + server_.options.request_deadline;
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parse();
  }

  /// Feeds what was read to the parser; bytes of a next request stay in the buffer.
  void parse() {
    for (;;) {
      if (parser_->is_header_done() && !header_seen_) {
        header_seen_ = true;
        if (!on_header()) return;
      }
      if (parser_->is_done()) {
        on_request();
        return;
      }
      if (buffer_.size() == 0) break;
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) {
        send(refusal(status_for_parse_error(ec)));
        return;
      }
      if (used == 0) break;
    }
    read_more();
  }

  void read_more() {
    std::size_t room = buffer_.max_size() - buffer_.size();
    std::size_t chunk = std::min(header_seen_ ? kBodyReadBytes : kHeaderReadBytes, room);
    if (chunk == 0) {
      send(refusal(431));
      return;
    }
    arm(std::min(deadline_, SteadyClock::now() + server_.options.idle_limit));
    socket_.async_read_some(buffer_.prepare(chunk),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(const beast::error_code& ec, std::size_t n) {
    bool timed_out = disarm();
    if (ec) {
      if (evicted_) {
        close();
        return;
      }
      bool partial = header_seen_ || buffer_.size() > 0;
      if (partial && (timed_out || ec == asio::error::eof)) {
        send(refusal(400));
      } else {
        close();
      }
      return;
    }
    buffer_.commit(n);
    parse();
  }

  /// The header is in. Answers whether reading goes on (the body) now.
  bool on_header() {
    auto& req = parser_->get();
    // A request without Host, or with a transfer coding we do not read, would be framed
    // differently by a proxy in front of us.
    bool host_missing = req.version() >= 11 && req.count(http::field::host) != 1;
    bool unknown_coding = req.count(http::field::transfer_encoding) > 0 && !parser_->chunked();
    if (host_missing || unknown_coding) {
      send(refusal(400));
      return false;
    }
    std::optional<std::uint64_t> length;
    if (auto announced = parser_->content_length()) length = *announced;
    bool has_body = parser_->chunked() || (length && *length > 0);
    if (!has_body) return true;
    awaiting_ = false;
    bool command = req.method() == http::verb::post && req.target().starts_with(kApiPrefix);
    if (!command) {
      // No body but a command's is ever looked at; this one stays unread, and the
      // connection ends after the reply.
      skip_body_ = true;
      on_request();
      return false;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      authorise([self = shared_from_this()](Verdict verdict) { self->after_early_check(verdict); });
      return false;
    }
    return true;
  }

  /// The credentials of a request that waits for 100 Continue before its body.
  void after_early_check(Verdict verdict) {
    if (verdict != Verdict::allowed) {
      skip_body_ = true;
      refuse_credentials(verdict);
      return;
    }
    authorised_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    arm_for(server_.options.write_limit);
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        self->disarm();
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->parse();
                      });
  }

  /// The whole request is in, or its header with a body that stays unread.
  void on_request() {
    awaiting_ = false;
    auto& req = parser_->get();
    if (req.method() == http::verb::options) {
      Reply reply;
      reply.headers.emplace_back(http::field::access_control_allow_origin, "*");
      reply.headers.emplace_back(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
      reply.headers.emplace_back(http::field::access_control_allow_headers, "Content-Type");
      send(std::move(reply));
      return;
    }
    if (authorised_) {
      handle_authorised();
      return;
    }
    authorise([self = shared_from_this()](Verdict verdict) {
      if (verdict == Verdict::allowed) {
        self->handle_authorised();
      } else {
        self->refuse_credentials(verdict);
      }
    });
  }

  /// Gives the verdict on the request's credentials to `next` on the I/O thread. Only a
  /// slow hash leaves it, for the hashing thread.
  template <typename Next>
  void authorise(Next next) {
    std::string authorization(parser_->get()[http::field::authorization]);
    if (std::optional<Verdict> quick = server_.auth.quick_check(authorization)) {
      next(*quick);
      return;
    }
    asio::post(server_.hashing, [self = shared_from_this(), authorization = std::move(authorization),
                                 next = std::move(next)]() mutable {
      Verdict verdict = self->server_.auth.check(authorization);
      // Back to the session's loop, which alone acts on its socket.
      asio::io_context& io = self->loop_.io;
      asio::post(io, [verdict, next = std::move(next), self = std::move(self)]() mutable { next(verdict); });
    });
  }

  void refuse_credentials(Verdict verdict) {
    server_.note_password_state(verdict);
    server_.report_guessing();
    if (verdict == Verdict::limited) {
      // Held back a moment: a flood of turned-away guesses then costs next to nothing,
      // however many I/O threads there are to answer it.
      awaiting_ = false;
      limited_pause_.expires_after(server_.options.limited_pause);
      limited_pause_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
        if (ec) {
          self->close();
          return;
        }
        Reply reply = text_reply(429, "Too Many Requests");
        reply.headers.emplace_back(http::field::retry_after, std::to_string(self->server_.auth.retry_after().count()));
        self->send(std::move(reply));
      });
      return;
    }
    Reply reply = text_reply(401, "Unauthorized");
    reply.headers.emplace_back(http::field::www_authenticate, "Basic realm=\"Korvex Pro\", charset=\"UTF-8\"");
    send(std::move(reply));
  }

  void handle_authorised() {
    auto& req = parser_->get();
    std::string target(req.target());
    if (target.starts_with(kApiPrefix)) {
      // A browser lets any page send a simple cross-site POST (a form, text/plain), but
      // never one with a JSON content type; commands accept only the latter.
      if (req.method() != http::verb::post) {
        Reply reply = text_reply(405, "Method Not Allowed");
        reply.headers.emplace_back(http::field::allow, "POST, OPTIONS");
        send(std::move(reply));
        return;
      }
      if (!is_json_content_type(req[http::field::content_type])) {
        send(text_reply(415, "Unsupported Media Type"));
        return;
      }
      run_on_command_thread([target = std::move(target), body = std::move(req.body())](WebServer::Impl& server) {
        return server.run_command(target.substr(kApiPrefix.size()), body);
      });
      return;
    }
    run_on_command_thread(
        [target = std::move(target)](WebServer::Impl&) { return WebServer::Impl::serve_file(target); });
  }

  /// What framing a reply takes from its request; read on the I/O thread.
  struct Framing {
    bool head = false;
    unsigned version = 11;
    bool keep_alive = false;
  };

  Framing framing() const {
    Framing f;
    if (parser_ && parser_->is_header_done()) {
      const auto& req = parser_->get();
      f.head = req.method() == http::verb::head;
      f.version = req.version() == 10 ? 10 : 11;
      f.keep_alive = req.keep_alive();
    }
    return f;
  }

  /// Runs `work` on the command thread, which also sends a small reply straight away
  /// when the socket takes it without waiting: the client need not wait for the I/O
  /// thread to wake. Meanwhile the I/O thread leaves this session alone.
  template <typename Work>
  void run_on_command_thread(Work work) {
    in_command_ = true;
    ++server_.queued_commands;
    server_.commands.post([self = shared_from_this(), work = std::move(work), framing = framing()]() mutable {
      --self->server_.queued_commands;
      Reply reply;
      try {
        reply = work(self->server_);
      } catch (const std::exception&) {
        reply = text_reply(500, "Internal error");
      }
      self->frame(std::move(reply), framing);
      // With many commands waiting, the I/O threads write the reply and the one command
      // thread goes on to the next; else it saves the client the I/O thread's wake-up.
      bool waiting = self->server_.active_loops > 1 && self->server_.queued_commands.load() >= kOffloadBacklog;
      std::size_t written = waiting ? 0 : self->send_at_once();
      WebServer::Impl& server = self->server_;
      ++server.commands_since_release;
      server.last_command = SteadyClock::now().time_since_epoch().count();
      // Back to the session's loop, which alone acts on its socket.
      asio::io_context& io = self->loop_.io;
      asio::post(io, [self = std::move(self), written] {
        self->in_command_ = false;
        self->send_rest(written);
      });
    });
  }

  /// Sends a reply made on the I/O thread.
  void send(Reply reply) {
    awaiting_ = false;
    frame(std::move(reply), framing());
    send_rest(0);
  }

  void frame(Reply reply, const Framing& framing) {
    reply_ = std::move(reply);
    close_after_ = reply_.close || skip_body_ || !framing.keep_alive;
    response_ = {};
    response_.version(framing.version);
    response_.result(reply_.status);
    for (auto& [field, value] : reply_.headers) response_.set(field, value);
    std::string_view body = reply_.body();
    response_.content_length(body.size());
    if (!framing.head) response_.body() = http::span_body<const char>::value_type(body.data(), body.size());
    response_.keep_alive(!close_after_);
    wire_.clear();
  }

  /// Writes what the socket takes now of a small framed reply; answers the bytes sent.
  std::size_t send_at_once() {
    if (reply_.body().size() > kBodyReadBytes) return 0;
    beast::error_code ec;
    http::serializer<false, http::span_body<const char>> serializer(response_);
    while (!serializer.is_done() && !ec) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        std::size_t taken = 0;
        for (auto buffer : beast::buffers_range_ref(buffers)) {
          wire_.append(static_cast<const char*>(buffer.data()), buffer.size());
          taken += buffer.size();
        }
        serializer.consume(taken);
      });
    }
    if (ec) {
      wire_.clear();
      return 0;
    }
    std::size_t written = 0;
    while (written < wire_.size() && !ec) {
      written += socket_.write_some(asio::buffer(wire_.data() + written, wire_.size() - written), ec);
    }
    return written;
  }

  /// Sends what is left of the framed reply: all of it, or what follows `written`
  /// bytes of `wire_`.
  void send_rest(std::size_t written) {
    auto done = [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      self->disarm();
      self->after_write(ec);
    };
    if (wire_.empty()) {
      arm_for(server_.options.write_limit);
      http::async_write(socket_, response_, std::move(done));
      return;
    }
    if (written == wire_.size()) {
      after_write({});
      return;
    }
    arm_for(server_.options.write_limit);
    asio::async_write(socket_, asio::buffer(wire_.data() + written, wire_.size() - written), std::move(done));
  }

  void clear_reply() {
    reply_ = {};
    response_ = {};
    wire_.clear();
  }

  void after_write(const beast::error_code& ec) {
    clear_reply();
    if (ec) {
      close();
      return;
    }
    if (close_after_) {
      linger();
      return;
    }
    begin_request();
  }

  /// Ends the sending side, then drops what the client still sends for a moment.
  void linger() {
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm_for(kDrainTime);
    drained_ = 0;
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_buffer_), [self = shared_from_this()](const beast::error_code& ec,
                                                                                     std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainBytes) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  WebServer::Impl& server_;
  IoLoop& loop_;
  std::list<Session*>::iterator place_;
  tcp::socket socket_;
  asio::steady_timer limited_pause_;
  SteadyClock::time_point op_deadline_ = SteadyClock::time_point::max();
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  SteadyClock::time_point deadline_;
  bool header_seen_ = false;
  bool skip_body_ = false;
  bool authorised_ = false;
  std::atomic<bool> awaiting_ = true;
  std::atomic<bool> evicted_ = false;
  bool close_after_ = false;
  bool closed_ = false;
  /// Read by eviction on the accepting loop.
  std::atomic<bool> in_command_ = false;
  Reply reply_;
  std::string wire_;
  http::response<http::span_body<const char>> response_;
  std::size_t drained_ = 0;
  std::array<char, 2048> drain_buffer_{};
};

void WebServer::Impl::accept_next() {
  IoLoop& loop = *loops[next_loop++ % active_loops];
  acceptor.async_accept(loop.io, [this, &loop](const beast::error_code& ec, tcp::socket socket) {
    on_accepted(ec, std::move(socket), loop);
  });
}

void WebServer::Impl::on_accepted(const beast::error_code& ec, tcp::socket socket, IoLoop& loop) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    bool passing = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                   ec.value() == ENFILE || ec == asio::error::interrupted;
    if (!passing) {
      // Accepting failed for good: the request loops end.
      stop_loops();
      return;
    }
    pause.expires_after(std::chrono::milliseconds(100));
    pause.async_wait([this](const beast::error_code& waited) {
      if (!waited) accept_next();
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  evict_one();
  // Listed at once, so that the next connection already counts it; started on its loop.
  auto session = std::make_shared<Session>(*this, loop, std::move(socket));
  asio::post(loop.io, [session = std::move(session)] { session->start(); });
  accept_next();
}

void WebServer::Impl::evict_one() {
  std::lock_guard lock(sessions_mutex);
  if (sessions.size() < max_connections) return;
  for (Session* session : sessions) {
    if (session->awaiting_request()) {
      session->evict_locked();
      return;
    }
  }
}

void WebServer::Impl::report_guessing() {
  if (std::optional<std::string> line = auth.take_report()) append_bot_log(ctx, *line);
}

void WebServer::Impl::schedule_housekeeping() {
  // Failures counted after the last line are told once its minute is over.
  report_timer.expires_after(std::chrono::seconds(1));
  report_timer.async_wait([this](const beast::error_code& ec) {
    if (ec) return;
    report_guessing();
    // Once commands have stopped for a second, their memory goes back to the system
    // (on the command thread, whose heap it mostly is).
    auto since = SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(last_command.load()));
    if (commands_since_release.load() > 0 && since > std::chrono::seconds(1)) {
      commands_since_release = 0;
      commands.post([] { release_free_memory(); });
    }
    schedule_housekeeping();
  });
}

void WebServer::Impl::schedule_sweep(IoLoop& loop) {
  // Time limits of socket operations are kept to within this much.
  loop.sweep.expires_after(std::chrono::milliseconds(100));
  loop.sweep.async_wait([this, &loop](const beast::error_code& ec) {
    if (ec) return;
    SteadyClock::time_point now = SteadyClock::now();
    {
      std::lock_guard lock(sessions_mutex);
      for (Session* session : sessions) {
        if (session->on(loop)) session->cancel_if_late(now);
      }
    }
    schedule_sweep(loop);
  });
}

WebServer::WebServer(AppContext& ctx, WebServerOptions options)
    : impl_(std::make_unique<Impl>(ctx, std::move(options))) {}

WebServer::~WebServer() {
  stop();
  impl_->commands.join();
  impl_->hashing.join();
}

Status WebServer::listen() {
  std::lock_guard lock(impl_->lifecycle_mutex);
  if (impl_->stopped) return fail("the server was stopped");
  if (impl_->listening) return done();
  Outcome<int> fd = open_tcp_listener(impl_->options.host, impl_->options.port, impl_->options.backlog);
  if (!fd.ok()) return fd.failure();
  impl_->port = listener_port(fd.value());
  beast::error_code ec;
  impl_->acceptor.assign(tcp::v4(), fd.value(), ec);
  if (ec) {
    close_tcp_listener(fd.value());
    return fail(ec.message());
  }
  impl_->max_connections = connections_that_fit(impl_->options.max_connections);
  impl_->listening = true;
  return done();
}

int WebServer::port() const { return impl_->port; }

void WebServer::serve() {
  {
    std::lock_guard lock(impl_->lifecycle_mutex);
    if (impl_->stopped || !impl_->listening) return;
  }
  Impl& impl = *impl_;
  impl.note_password_state(impl.auth.password_state());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl.loops.size(); ++i) {
    IoLoop& loop = *impl.loops[i];
    impl.schedule_sweep(loop);
    try {
      threads.emplace_back([&loop] { loop.io.run(); });
    } catch (const std::system_error&) {
      // Fewer threads serve, the same way.
      break;
    }
  }
  impl.active_loops = 1 + threads.size();
  impl.accept_next();
  impl.schedule_housekeeping();
  impl.schedule_sweep(*impl.loops.front());
  impl.loops.front()->io.run();
  impl.stop_loops();
  for (std::thread& thread : threads) thread.join();
  beast::error_code ignored;
  impl.acceptor.close(ignored);
  // A session on the command thread is left to it; the server's end closes it.
  std::lock_guard lock(impl.sessions_mutex);
  for (Session* session : impl.sessions) {
    if (!session->in_command()) session->close_locked();
  }
}

void WebServer::stop() {
  std::lock_guard lock(impl_->lifecycle_mutex);
  impl_->stopped = true;
  // `serve` closes the listener and the connections once the I/O threads have left.
  impl_->stop_loops();
}

void run_web_server(AppContext& ctx, WebServer& server) {
  Status listening = server.listen();
  if (!listening.ok()) {
    append_bot_log(ctx, fill("Web server failed to start: {}", {listening.error()}));
    return;
  }
  append_bot_log(ctx,
                 fill("[Web Server] Local access at http://{}:{}", {find_local_address(), std::to_string(server.port())}));
  spawn_external_access(ctx);
  server.serve();
}

}  // namespace korvex
