#include "shell/tunnel.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "state/process_state.hpp"

namespace korvex {

TunnelSettings tunnel_settings(const Endpoints& endpoints) {
  TunnelSettings settings;
  settings.host = endpoints.tunnel_host;
  settings.local_port = endpoints.web_port;
  return settings;
}

std::vector<std::string> ssh_tunnel_arguments(const TunnelSettings& settings) {
  return {"-o", "StrictHostKeyChecking=accept-new",
          "-o", "BatchMode=yes",
          "-o", "ExitOnForwardFailure=yes",
          "-o", "ServerAliveInterval=30",
          "-R", "80:localhost:" + std::to_string(settings.local_port),
          settings.login + "@" + settings.host};
}

std::optional<std::string> announced_address(std::string_view line, std::string_view marker) {
  if (line.find(marker) == std::string_view::npos) return std::nullopt;
  std::size_t start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode_white_space(line.substr(start)));
}

std::vector<OutputLine> LineSplitter::feed(std::string_view bytes) {
  std::vector<OutputLine> lines;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    if (!overlong_) {
      pending_.append(piece);
      if (pending_.size() > max_) {
        overlong_ = true;
        pending_.clear();
      }
    }
    if (end == std::string_view::npos) break;
    if (overlong_) {
      lines.push_back(OutputLine{{}, true});
    } else {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      if (is_valid_utf8(pending_)) lines.push_back(OutputLine{std::move(pending_), false});
    }
    pending_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

SshTunnel::~SshTunnel() { stop(); }

int SshTunnel::child_pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void SshTunnel::spawn(AppContext& ctx, TunnelSettings settings) {
  if (settings.host.empty()) return;
  if (running_.load()) return;
  running_.store(true);
  {
    std::lock_guard lock(mutex_);
    thread_alive_ = true;
    stopping_ = false;
  }
  try {
    std::thread([this, &ctx, settings = std::move(settings)] { run(ctx, settings); }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::abort();
  }
}

void SshTunnel::run(AppContext& ctx, const TunnelSettings& settings) {
  Outcome<PipedChild> child = spawn_piped(settings.program, ssh_tunnel_arguments(settings));
  if (!child.ok()) {
    append_bot_log(ctx, fill("Failed to start SSH tunnel process: {}", {child.error()}));
    running_.store(false);
    std::lock_guard lock(mutex_);
    thread_alive_ = false;
    ended_.notify_all();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pid_ = child->pid;
    if (stopping_) signal_child(pid_, SIGTERM);
  }

  // Standard error is drained alongside so that a chatty `ssh` never stalls on a full pipe.
  LineSplitter splitter;
  pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
  char buffer[8192];
  int open_fds = 2;
  while (open_fds > 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      if (i != 0) continue;
      for (const OutputLine& line : splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        if (line.too_long) {
          append_bot_log(ctx, fill("SSH tunnel output line over {} bytes skipped", {std::to_string(kTunnelLineBytes)}));
        } else if (std::optional<std::string> address = announced_address(line.text, settings.marker)) {
          append_bot_log(ctx, fill("[Web Server] Secure external access at {}", {*address}));
        }
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  wait_until_ended(child->pid);
  {
    // Collected under the lock, so `stop` never signals a pid that is no longer ours.
    std::lock_guard lock(mutex_);
    reap_child(child->pid);
    pid_ = -1;
  }
  running_.store(false);
  append_bot_log(ctx, "SSH tunnel process exited");
  std::lock_guard lock(mutex_);
  thread_alive_ = false;
  ended_.notify_all();
}

void SshTunnel::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  if (!thread_alive_) return;
  stopping_ = true;
  if (pid_ > 0) signal_child(pid_, SIGTERM);
  if (ended_.wait_for(lock, grace, [this] { return !thread_alive_; })) return;
  if (pid_ > 0) signal_child(pid_, SIGKILL);
  ended_.wait(lock, [this] { return !thread_alive_; });
}

SshTunnel& process_tunnel() {
  // Never destroyed: a detached tunnel thread may still be finishing at exit.
  static SshTunnel* tunnel = new SshTunnel();
  return *tunnel;
}

void spawn_external_access(AppContext& ctx) { process_tunnel().spawn(ctx, tunnel_settings(ctx.endpoints)); }

void end_external_access() { process_tunnel().stop(); }

}  // namespace korvex
