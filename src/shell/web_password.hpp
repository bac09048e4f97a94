#pragma once

#include <array>
#include <chrono>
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

// The web access password is kept as an Argon2id hash (libsodium's string form, salt and
// limits included) in a file of its own beside the settings file (mode 0600), never in
// the clear. Files written by earlier versions hold a salted PBKDF2-HMAC-SHA256 hash;
// they still verify and are rewritten as Argon2id after the first password that passes.

inline constexpr const char* kWebPasswordFileName = "web_password.json";
/// The legacy PBKDF2 files: fewer rounds than the minimum, or absurdly many, are not
/// trusted.
inline constexpr int kMinWebPasswordRounds = 200000;
inline constexpr int kMaxWebPasswordRounds = 50000000;
inline constexpr std::size_t kMinWebPasswordLength = 12;

std::filesystem::path web_password_file(const std::filesystem::path& config_dir);

/// Refuses a password that is not UTF-8 or has fewer than 12 characters, with a text
/// meant for the person typing it.
Status check_new_web_password(std::string_view password);

/// Checks the password, hashes it with Argon2id (fresh salt) and replaces the password
/// file in `config_dir` as one step (the folder is created with mode 0700).
Status store_web_password(const std::filesystem::path& config_dir, std::string_view password);

/// Tells how many password guesses failed, and stops guessing once too many failed:
/// behind the tunnel every client has the same address, so the limit is one for all.
/// Not thread-safe; `WebAuthenticator` guards it.
class GuessLimiter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Limits {
    /// Failures within `window` that close guessing until the oldest of them ages out.
    std::size_t failures = 10;
    std::chrono::seconds window{60};
    /// At most one report line per this much time.
    std::chrono::seconds report_every{60};
  };

  GuessLimiter() = default;
  explicit GuessLimiter(Limits limits) : limits_(limits) {}

  /// A wrong password.
  void record_failure(Time now);
  /// An attempt turned away unchecked while guessing was closed: reported, but it does
  /// not keep guessing closed (a flood would otherwise lock the owner out for good).
  void record_turned_away();
  /// Whether new credentials are turned away without a check now; `retry_after` gets the
  /// whole seconds until that ends (at least 1).
  bool closed(Time now, std::chrono::seconds* retry_after = nullptr);
  /// The bot-log line for the failures not yet reported, when there are any and the last
  /// line is at least `report_every` old. Never tells what was sent.
  std::optional<std::string> take_report(Time now);

 private:
  void forget_old(Time now);

  Limits limits_;
  std::deque<Time> recent_failures_;
  std::uint64_t unreported_ = 0;
  std::optional<Time> last_report_;
};

/// Checks HTTP Basic credentials against the password file. The file is read again
/// whenever it changes on disk. Any user name is accepted. Headers that passed are
/// remembered by their SHA-256 so that the slow hash runs once per browser, not per
/// request. A file rewritten with the same hash keeps them known; one with another hash
/// (a new salt may still hold the same password) has each checked once more against it,
/// also while guessing is closed, and forgotten only when it no longer passes. At most
/// one slow hash runs at a time, whatever the number of callers. Safe to call from
/// several threads.
class WebAuthenticator {
 public:
  /// `limited`: credentials not seen before, while guessing is closed (no hash ran).
  enum class Verdict { allowed, refused, no_password, unreadable_password, limited };

  explicit WebAuthenticator(std::filesystem::path file, GuessLimiter::Limits limits = {});

  /// The verdict on one Authorization header value (empty when the request has none).
  /// May run the slow hash.
  Verdict check(std::string_view authorization);

  /// The verdict when it can be given without the slow hash (a known header, no usable
  /// password, no password in the header, guessing closed); nothing when only the hash
  /// can tell. Cheap enough for an I/O thread.
  std::optional<Verdict> quick_check(std::string_view authorization);

  /// The state of the password file now: allowed when a usable password is set, else
  /// no_password or unreadable_password.
  Verdict password_state();

  /// Whole seconds until guessing opens again (1 when it is open).
  std::chrono::seconds retry_after();

  /// The guessing report that is due now, if any (see `GuessLimiter::take_report`).
  std::optional<std::string> take_report();

 private:
  enum class Scheme { none, argon2id, pbkdf2 };
  struct Record {
    Scheme scheme = Scheme::none;
    std::string argon2;  // libsodium's string form
    int rounds = 0;
    std::string salt;
    std::string hash;
    bool operator==(const Record&) const = default;
  };
  using Digest = std::array<unsigned char, 32>;

  /// Under `mutex_`: reads the file again when `now`, its stamp taken just before,
  /// differs from the one last read.
  void refresh_locked(const FileStamp& now);
  /// Under `mutex_`: reads the file into `record_` and `state_`.
  void read_file_locked(const FileStamp& now);
  /// Under `mutex_`: the verdict without the hash, as `quick_check`.
  std::optional<Verdict> quick_locked(const std::optional<Digest>& digest, bool has_password);
  /// Rewrites a legacy file as Argon2id of `password`, unless it changed since `generation`.
  void upgrade_file(std::string_view password, std::uint64_t generation);

  std::filesystem::path file_;
  std::mutex mutex_;
  /// Held around every slow hash: one at a time, so guesses cannot take every core.
  std::mutex hash_mutex_;
  FileStamp stamp_;
  bool loaded_ = false;
  Verdict state_ = Verdict::no_password;
  Record record_;
  std::uint64_t generation_ = 0;
  /// Headers that passed against `record_`.
  std::deque<Digest> verified_;
  /// Headers that passed against an earlier record and not yet against this one.
  std::deque<Digest> unconfirmed_;
  GuessLimiter limiter_;
};

/// The password of an HTTP Basic Authorization value ("Basic " and Base64 of
/// "user:password"; the scheme's letter case does not matter), or nothing when the value
/// is not of that form.
std::optional<std::string> basic_auth_password(std::string_view authorization);

}  // namespace korvex
