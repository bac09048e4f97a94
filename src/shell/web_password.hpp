#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "platform/files.hpp"

namespace korvex {

// The web access password is kept as a salted PBKDF2-HMAC-SHA256 hash in a file of its
// own beside the settings file (mode 0600), never in the clear.

inline constexpr const char* kWebPasswordFileName = "web_password.json";
inline constexpr int kWebPasswordRounds = 600000;
/// Hash files with fewer rounds than this, or absurdly many, are not trusted.
inline constexpr int kMinWebPasswordRounds = 200000;
inline constexpr int kMaxWebPasswordRounds = 50000000;
inline constexpr std::size_t kMinWebPasswordLength = 12;

std::filesystem::path web_password_file(const std::filesystem::path& config_dir);

/// Refuses a password that is not UTF-8 or has fewer than 12 characters, with a text
/// meant for the person typing it.
Status check_new_web_password(std::string_view password);

/// Checks the password, hashes it with a fresh random salt and replaces the password
/// file in `config_dir` as one step (the folder is created with mode 0700).
Status store_web_password(const std::filesystem::path& config_dir, std::string_view password);

/// Checks HTTP Basic credentials against the password file. The file is read again
/// whenever it changes on disk. Any user name is accepted. Headers that passed are
/// remembered by their SHA-256 so that the slow hash runs once per browser, not per
/// request. Safe to call from several threads.
class WebAuthenticator {
 public:
  enum class Verdict { allowed, refused, no_password, unreadable_password };

  explicit WebAuthenticator(std::filesystem::path file);

  /// The verdict on one Authorization header value (empty when the request has none).
  Verdict check(std::string_view authorization);

  /// The state of the password file now: allowed when a usable password is set, else
  /// no_password or unreadable_password.
  Verdict password_state();

 private:
  struct Record {
    int rounds = 0;
    std::string salt;
    std::string hash;
  };
  using Digest = std::array<unsigned char, 32>;

  /// Under `mutex_`: reads the file again when `now`, its stamp taken just before,
  /// differs from the one last read.
  void refresh_locked(const FileStamp& now);

  std::filesystem::path file_;
  std::mutex mutex_;
  FileStamp stamp_;
  bool loaded_ = false;
  Verdict state_ = Verdict::no_password;
  Record record_;
  std::uint64_t generation_ = 0;
  std::deque<Digest> verified_;
};

/// The password of an HTTP Basic Authorization value ("Basic " and Base64 of
/// "user:password"; the scheme's letter case does not matter), or nothing when the value
/// is not of that form.
std::optional<std::string> basic_auth_password(std::string_view authorization);

}  // namespace korvex
