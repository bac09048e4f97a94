#pragma once

// Release manifests signed with Debian's minisign, served on loopback.

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace korvex::testing {

/// A minisign key pair made for the test (no password).
class SigningKey {
 public:
  SigningKey() {
    std::string d = dir_.path().string();
    ok_ = std::system(("minisign -G -W -p '" + d + "/key.pub' -s '" + d + "/key.sec' >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  /// The key file's text.
  std::string public_key_file() const { return read_file(dir_.path() / "key.pub"); }
  /// The signature file of `message`; `legacy` makes a plain (not prehashed) signature.
  std::string sign(const std::string& message, bool legacy = false, const std::string& comment = "release") const {
    std::filesystem::path file = dir_.path() / "message";
    write_file(file, message);
    std::filesystem::remove(dir_.path() / "message.minisig");
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_.path() / "key.sec").string() +
                          "' -t '" + comment + "' -m '" + file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return read_file(dir_.path() / "message.minisig");
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

/// Base64 of a key file's text, the form the build setting takes.
inline std::string base64_of(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                 static_cast<unsigned char>(text[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += alphabet[(v >> s) & 63];
    out += "=";
  }
  return out;
}

/// Serves fixed files and redirects on 127.0.0.1 at an ephemeral port; other paths get
/// 404. Counts the requests of each path.
class FileServer {
 public:
  FileServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      ++requests_[request.path];
      if (stalled_.count(request.path) != 0) {
        released_.wait(lock, [this] { return stopping_; });
        return;
      }
      if (auto moved = redirects_.find(request.path); moved != redirects_.end()) {
        response.status = 302;
        response.set_header("Location", moved->second);
        response.set_content("Found", "text/plain");
        return;
      }
      auto it = files_.find(request.path);
      if (it == files_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(it->second, "application/octet-stream");
    });
    // One request a connection: a connection the client keeps would hold stop() until
    // the server's keep-alive wait ran out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FileServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = bytes;
  }
  /// Answers `path` with 302 and `location`.
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = location;
  }
  /// Answers `path` only once the server stops: a hop that never replies.
  void stall(const std::string& path) {
    std::lock_guard lock(mutex_);
    stalled_.insert(path);
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  int port() const { return port_; }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, int> requests_;
  std::set<std::string> stalled_;
  std::condition_variable released_;
  bool stopping_ = false;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace korvex::testing
