#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_context.hpp"

namespace korvex {

/// The tunnel service (the product's only; see `Endpoints::tunnel_host`), its login word
/// and the text it prints on the line that carries the public address.
inline constexpr const char* kTunnelHost = "localhost.run";
inline constexpr const char* kTunnelLogin = "nokey";
inline constexpr const char* kTunnelAnnouncementMarker = "tunneled with tls termination";

struct TunnelSettings {
  std::string program = "ssh";
  /// Empty: no tunnel is started (the testing program's default).
  std::string host;
  std::string login = kTunnelLogin;
  std::string marker = kTunnelAnnouncementMarker;
  /// The local port the service's port 80 is forwarded to.
  int local_port = 8321;
};

/// The product's settings: the service host from the endpoints, forwarded to the web port.
TunnelSettings tunnel_settings(const Endpoints& endpoints);

/// The arguments given to `ssh`, in order: the host-key policy (a first-seen key is
/// recorded and accepted, a changed one refused), batch mode, giving up when the
/// forward cannot be set, keep-alives, the remote forward "80:localhost:{port}" and
/// "{login}@{host}".
std::vector<std::string> ssh_tunnel_arguments(const TunnelSettings& settings);

/// The public address announced on one line of the service's output: the text from the
/// first "https://" to the end of the line, Unicode white space removed from both ends;
/// nothing when the line lacks the marker or "https://".
std::optional<std::string> announced_address(std::string_view line, std::string_view marker);

/// The longest line of the service's output that is read; a longer one is skipped with
/// the bot-log line "SSH tunnel output line over 1048576 bytes skipped".
inline constexpr std::size_t kTunnelLineBytes = 1024 * 1024;

/// One line of a child's output as `LineSplitter` hands it on.
struct OutputLine {
  std::string text;
  /// The line grew past the bound: its bytes were dropped and `text` is empty.
  bool too_long = false;
  bool operator==(const OutputLine&) const = default;
};

/// Cuts a byte stream into lines ending at "\n" (a "\r" before it removed) and hands
/// on those that are valid UTF-8. A line that grows past `max_line_bytes` is dropped up
/// to its end and handed on as `too_long`, so memory stays within the bound.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = kTunnelLineBytes) : max_(max_line_bytes) {}
  /// The complete lines that `bytes` finishes, in order.
  std::vector<OutputLine> feed(std::string_view bytes);

 private:
  std::size_t max_;
  std::string pending_;
  bool overlong_ = false;
};

/// One `ssh` reverse tunnel child at most. It logs every announced address as
/// "[Web Server] Secure external access at {}", "Failed to start SSH tunnel process: {}"
/// when `ssh` cannot be started, and "SSH tunnel process exited" when it has ended.
/// Nothing restarts it.
class SshTunnel {
 public:
  SshTunnel() = default;
  /// Ends the child as `stop` does.
  ~SshTunnel();
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  /// Starts the tunnel thread unless the tunnel runs already or `settings.host` is
  /// empty. `ctx` must outlive the tunnel or its `stop`. A thread that cannot be
  /// started is an internal fault: the process ends with a message.
  void spawn(AppContext& ctx, TunnelSettings settings);

  /// Ends the child (SIGTERM, then SIGKILL when it is still there after `grace`) and
  /// waits for the tunnel thread, so no `ssh` outlives this call. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

  /// `tunnel_running`: set from `spawn` until the child could not start or has ended.
  bool running() const { return running_.load(); }
  /// The child's pid while it runs, else -1.
  int child_pid() const;

 private:
  void run(AppContext& ctx, const TunnelSettings& settings);

  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool thread_alive_ = false;
  bool stopping_ = false;
  int pid_ = -1;
};

/// The process's tunnel.
SshTunnel& process_tunnel();

/// Called once the web server listens: starts the process's tunnel with the product's
/// settings (nothing when the tunnel host is empty).
void spawn_external_access(AppContext& ctx);

/// Quit and SIGTERM/SIGINT/SIGHUP of the background instance: the tunnel child is ended
/// and waited for, so the machine is not left published by a process nobody owns.
void end_external_access();

}  // namespace korvex
