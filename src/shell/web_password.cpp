#include "shell/web_password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace korvex {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kRememberedHeaders = 16;
constexpr const char* kLegacyAlgorithm = "pbkdf2-sha256";
constexpr const char* kAlgorithm = "argon2id";

/// Standard Base64 with padding; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  bool alphabet_only = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  });
  if (!alphabet_only) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0 || static_cast<std::size_t>(written) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::optional<std::string> pbkdf2(std::string_view password, std::string_view salt, int rounds) {
  std::string out(kHashBytes, '\0');
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                             EVP_sha256(), static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  if (ok != 1) return std::nullopt;
  return out;
}

/// libsodium's Argon2id string form with limits no weaker than the interactive ones
/// (nor absurdly high: the file must not be able to make every check take minutes).
bool trusted_argon2(const std::string& text) {
  if (text.rfind("$argon2id$v=19$m=", 0) != 0) return false;
  unsigned long long memory_kib = 0;
  unsigned long long passes = 0;
  unsigned long long lanes = 0;
  if (std::sscanf(text.c_str(), "$argon2id$v=19$m=%llu,t=%llu,p=%llu$", &memory_kib, &passes, &lanes) != 3) return false;
  if (memory_kib * 1024 < crypto_pwhash_MEMLIMIT_INTERACTIVE || memory_kib > 1024 * 1024) return false;
  if (passes < crypto_pwhash_OPSLIMIT_INTERACTIVE || passes > 16 || lanes != 1) return false;
  return crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

std::optional<std::string> argon2_hash(std::string_view password) {
  if (sodium_init() < 0) return std::nullopt;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

/// The hash file's text.
std::string password_record(const std::string& argon2) {
  OrderedJson record;
  record["algorithm"] = kAlgorithm;
  record["hash"] = argon2;
  return to_json_text(record) + "\n";
}

std::size_t utf8_characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::filesystem::path web_password_file(const std::filesystem::path& config_dir) {
  return config_dir / kWebPasswordFileName;
}

Status check_new_web_password(std::string_view password) {
  if (!is_valid_utf8(password)) return fail("The web password must be UTF-8 text; nothing was changed.");
  if (utf8_characters(password) < kMinWebPasswordLength) {
    return fail(fill("The web password must have at least {} characters; nothing was changed.",
                     {std::to_string(kMinWebPasswordLength)}));
  }
  return done();
}

Status store_web_password(const std::filesystem::path& config_dir, std::string_view password) {
  Status acceptable = check_new_web_password(password);
  if (!acceptable.ok()) return acceptable;
  if (config_dir.empty()) return fail("Could not determine the application data folder");
  std::optional<std::string> hash = argon2_hash(password);
  if (!hash) return fail("Could not hash the web password");
  if (int err = make_private_folder(config_dir)) {
    return fail(fill("Could not create the folder {}: {}", {config_dir.string(), os_error_text(err)}));
  }
  std::filesystem::path file = web_password_file(config_dir);
  if (int err = replace_file(file, password_record(*hash))) {
    return fail(fill("Could not write {}: {}", {file.string(), os_error_text(err)}));
  }
  return done();
}

std::optional<std::string> basic_auth_password(std::string_view authorization) {
  std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string scheme(authorization.substr(0, space));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "basic") return std::nullopt;
  std::string_view token = authorization.substr(space);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  std::optional<std::string> decoded = base64_decode(token);
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

void GuessLimiter::forget_old(Time now) {
  while (!recent_failures_.empty() && now - recent_failures_.front() >= limits_.window) recent_failures_.pop_front();
}

void GuessLimiter::record_failure(Time now) {
  forget_old(now);
  ++unreported_;
  // Only the newest `failures` times matter for closing.
  recent_failures_.push_back(now);
  while (recent_failures_.size() > limits_.failures) recent_failures_.pop_front();
}

void GuessLimiter::record_turned_away() { ++unreported_; }

bool GuessLimiter::closed(Time now, std::chrono::seconds* retry_after) {
  forget_old(now);
  bool shut = limits_.failures > 0 && recent_failures_.size() >= limits_.failures;
  if (retry_after != nullptr) {
    *retry_after = std::chrono::seconds(1);
    if (shut) {
      auto left = recent_failures_.front() + limits_.window - now;
      *retry_after = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
    }
  }
  return shut;
}

std::optional<std::string> GuessLimiter::take_report(Time now) {
  if (unreported_ == 0) return std::nullopt;
  if (last_report_ && now - *last_report_ < limits_.report_every) return std::nullopt;
  std::string line = fill("\xF0\x9F\x94\x92 Web access: {} failed password attempt{} since the last report",
                          {std::to_string(unreported_), unreported_ == 1 ? "" : "s"});
  unreported_ = 0;
  last_report_ = now;
  return line;
}

WebAuthenticator::WebAuthenticator(std::filesystem::path file, GuessLimiter::Limits limits)
    : file_(std::move(file)), limiter_(limits) {
  // Fails only without a usable random source; every hash fails then too (refused).
  if (sodium_init() < 0) return;
}

namespace {

using HeaderDigest = std::array<unsigned char, 32>;

bool holds(const std::deque<HeaderDigest>& digests, const HeaderDigest& digest) {
  bool found = false;
  for (const HeaderDigest& seen : digests) found |= CRYPTO_memcmp(seen.data(), digest.data(), digest.size()) == 0;
  return found;
}

void forget(std::deque<HeaderDigest>& digests, const HeaderDigest& digest) {
  std::erase_if(digests, [&](const HeaderDigest& seen) {
    return CRYPTO_memcmp(seen.data(), digest.data(), digest.size()) == 0;
  });
}

}  // namespace

void WebAuthenticator::refresh_locked(const FileStamp& now) {
  if (loaded_ && now == stamp_) return;
  const bool had_password = loaded_ && state_ == Verdict::allowed;
  const Record before = std::move(record_);
  loaded_ = true;
  read_file_locked(now);
  // The same hash written again (a copy put back, a save without a change) is the same
  // password: what passed still passes.
  if (had_password && state_ == Verdict::allowed && record_ == before) return;
  ++generation_;
  // Only the hash can tell whether these still pass; until then they are no longer
  // known, but not strangers either.
  for (const HeaderDigest& digest : verified_) {
    if (!holds(unconfirmed_, digest)) unconfirmed_.push_back(digest);
  }
  while (unconfirmed_.size() > kRememberedHeaders) unconfirmed_.pop_front();
  verified_.clear();
}

void WebAuthenticator::read_file_locked(const FileStamp& now) {
  stamp_ = now;
  record_ = Record{};
  state_ = Verdict::no_password;
  if (!now.exists) return;

  state_ = Verdict::unreadable_password;
  std::string bytes;
  FileStamp read_stamp;
  if (read_whole_file(file_, bytes, read_stamp) != 0 || !read_stamp.exists) return;
  stamp_ = read_stamp;
  Json doc = Json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> algorithm = text_member("algorithm");
  std::optional<std::string> hash = text_member("hash");
  if (!algorithm || !hash) return;
  if (*algorithm == kAlgorithm) {
    if (!trusted_argon2(*hash)) return;
    record_.scheme = Scheme::argon2id;
    record_.argon2 = *hash;
    state_ = Verdict::allowed;
    return;
  }
  auto rounds = doc.find("rounds");
  std::optional<std::string> salt = text_member("salt");
  if (*algorithm != kLegacyAlgorithm || !salt || rounds == doc.end() || !rounds->is_number_integer()) return;
  std::int64_t count = rounds->get<std::int64_t>();
  std::optional<std::string> salt_bytes = base64_decode(*salt);
  std::optional<std::string> hash_bytes = base64_decode(*hash);
  if (count < kMinWebPasswordRounds || count > kMaxWebPasswordRounds || !salt_bytes || salt_bytes->size() < 8 ||
      !hash_bytes || hash_bytes->size() != kHashBytes) {
    return;
  }
  record_ = Record{Scheme::pbkdf2, {}, static_cast<int>(count), std::move(*salt_bytes), std::move(*hash_bytes)};
  state_ = Verdict::allowed;
}

WebAuthenticator::Verdict WebAuthenticator::password_state() {
  FileStamp now = stamp_file(file_);
  std::lock_guard lock(mutex_);
  refresh_locked(now);
  return state_;
}

std::chrono::seconds WebAuthenticator::retry_after() {
  std::chrono::seconds left(1);
  std::lock_guard lock(mutex_);
  limiter_.closed(std::chrono::steady_clock::now(), &left);
  return left;
}

std::optional<std::string> WebAuthenticator::take_report() {
  std::lock_guard lock(mutex_);
  return limiter_.take_report(std::chrono::steady_clock::now());
}

namespace {

std::optional<std::array<unsigned char, 32>> header_digest(std::string_view authorization) {
  std::array<unsigned char, 32> digest{};
  // Fetched once: OpenSSL's one-shot SHA256() looks the algorithm up on every call,
  // which costs more than the hash of a short header.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256 == nullptr ||
      EVP_Digest(authorization.data(), authorization.size(), digest.data(), nullptr, sha256, nullptr) != 1) {
    return std::nullopt;
  }
  return digest;
}

/// PBKDF2 keys HMAC with the password, and HMAC pads short keys with zero bytes and
/// replaces long ones by their SHA-256: "pw" and "pw\0", or a long password and its raw
/// digest, would pass alike. Passwords were stored as UTF-8 without NUL bytes, so only
/// such candidates are checked against a legacy hash.
bool fits_legacy_hash(std::string_view password) {
  return password.find('\0') == std::string_view::npos && is_valid_utf8(password);
}

}  // namespace

std::optional<WebAuthenticator::Verdict> WebAuthenticator::quick_locked(const std::optional<Digest>& digest,
                                                                        bool has_password) {
  if (state_ != Verdict::allowed) return state_;
  if (digest && holds(verified_, *digest)) return Verdict::allowed;
  if (!has_password) return Verdict::refused;
  // Let in under the file before: checked against this one whether guessing is closed
  // or not (once each, and at most `kRememberedHeaders` of them).
  if (digest && holds(unconfirmed_, *digest)) return std::nullopt;
  if (limiter_.closed(std::chrono::steady_clock::now())) {
    limiter_.record_turned_away();
    return Verdict::limited;
  }
  return std::nullopt;
}

std::optional<WebAuthenticator::Verdict> WebAuthenticator::quick_check(std::string_view authorization) {
  std::optional<Digest> digest = header_digest(authorization);
  FileStamp now = stamp_file(file_);
  {
    std::lock_guard lock(mutex_);
    refresh_locked(now);
    // A known header (nearly every request) needs no decoding.
    if (state_ == Verdict::allowed && digest && holds(verified_, *digest)) return Verdict::allowed;
  }
  bool has_password = basic_auth_password(authorization).has_value();
  std::lock_guard lock(mutex_);
  refresh_locked(now);
  return quick_locked(digest, has_password);
}

WebAuthenticator::Verdict WebAuthenticator::check(std::string_view authorization) {
  std::optional<Digest> digest = header_digest(authorization);
  std::optional<std::string> password = basic_auth_password(authorization);

  {
    FileStamp now = stamp_file(file_);
    std::lock_guard lock(mutex_);
    refresh_locked(now);
    if (std::optional<Verdict> quick = quick_locked(digest, password.has_value())) return *quick;
  }
  // Taken outside `mutex_`, so that known headers pass while a hash runs.
  std::unique_lock hashing(hash_mutex_);
  Record record;
  std::uint64_t generation = 0;
  {
    FileStamp now = stamp_file(file_);
    std::lock_guard lock(mutex_);
    refresh_locked(now);
    // Asked again: the header may have passed, or guessing closed, while this caller
    // waited its turn.
    if (std::optional<Verdict> quick = quick_locked(digest, password.has_value())) return *quick;
    record = record_;
    generation = generation_;
  }

  bool passed = false;
  if (record.scheme == Scheme::argon2id) {
    passed = crypto_pwhash_str_verify(record.argon2.c_str(), password->data(), password->size()) == 0;
  } else if (fits_legacy_hash(*password)) {
    std::optional<std::string> hash = pbkdf2(*password, record.salt, record.rounds);
    passed = hash && CRYPTO_memcmp(hash->data(), record.hash.data(), kHashBytes) == 0;
  }
  if (passed && record.scheme == Scheme::pbkdf2) upgrade_file(*password, generation);
  hashing.unlock();

  std::lock_guard lock(mutex_);
  // Checked against the file in force: the header is confirmed or refused for good.
  if (digest && generation == generation_) forget(unconfirmed_, *digest);
  // The password changed while the hash ran: the old one no longer counts.
  if (!passed || generation != generation_) {
    limiter_.record_failure(std::chrono::steady_clock::now());
    return Verdict::refused;
  }
  if (!digest) return Verdict::allowed;
  verified_.push_back(*digest);
  if (verified_.size() > kRememberedHeaders) verified_.pop_front();
  return Verdict::allowed;
}

void WebAuthenticator::upgrade_file(std::string_view password, std::uint64_t generation) {
  std::optional<std::string> hash = argon2_hash(password);
  if (!hash) return;
  std::lock_guard lock(mutex_);
  // Someone else replaced the file meanwhile: theirs stands.
  if (generation != generation_ || stamp_file(file_) != stamp_) return;
  if (replace_file(file_, password_record(*hash)) != 0) return;
  // Taken as read, so that the headers verified so far stay known.
  stamp_ = stamp_file(file_);
  record_ = Record{Scheme::argon2id, std::move(*hash), 0, {}, {}};
}

}  // namespace korvex
