#include "shell/web_password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace korvex {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kRememberedHeaders = 16;
constexpr const char* kAlgorithm = "pbkdf2-sha256";

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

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
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return fail("Could not draw a random salt for the web password");
  }
  OrderedJson record;
  record["algorithm"] = kAlgorithm;
  record["rounds"] = kWebPasswordRounds;
  record["salt"] = base64_encode(salt);
  std::optional<std::string> hash = pbkdf2(password, salt, kWebPasswordRounds);
  if (!hash) return fail("Could not hash the web password");
  record["hash"] = base64_encode(*hash);
  if (int err = make_private_folder(config_dir)) {
    return fail(fill("Could not create the folder {}: {}", {config_dir.string(), os_error_text(err)}));
  }
  std::filesystem::path file = web_password_file(config_dir);
  if (int err = replace_file(file, to_json_text(record) + "\n")) {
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

WebAuthenticator::WebAuthenticator(std::filesystem::path file) : file_(std::move(file)) {}

void WebAuthenticator::refresh_locked(const FileStamp& now) {
  if (loaded_ && now == stamp_) return;
  loaded_ = true;
  stamp_ = now;
  ++generation_;
  verified_.clear();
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
  auto rounds = doc.find("rounds");
  std::optional<std::string> algorithm = text_member("algorithm");
  std::optional<std::string> salt = text_member("salt");
  std::optional<std::string> hash = text_member("hash");
  if (!algorithm || *algorithm != kAlgorithm || !salt || !hash || rounds == doc.end() ||
      !rounds->is_number_integer()) {
    return;
  }
  std::int64_t count = rounds->get<std::int64_t>();
  std::optional<std::string> salt_bytes = base64_decode(*salt);
  std::optional<std::string> hash_bytes = base64_decode(*hash);
  if (count < kMinWebPasswordRounds || count > kMaxWebPasswordRounds || !salt_bytes || salt_bytes->size() < 8 ||
      !hash_bytes || hash_bytes->size() != kHashBytes) {
    return;
  }
  record_ = Record{static_cast<int>(count), std::move(*salt_bytes), std::move(*hash_bytes)};
  state_ = Verdict::allowed;
}

WebAuthenticator::Verdict WebAuthenticator::password_state() {
  FileStamp now = stamp_file(file_);
  std::lock_guard lock(mutex_);
  refresh_locked(now);
  return state_;
}

WebAuthenticator::Verdict WebAuthenticator::check(std::string_view authorization) {
  Digest digest{};
  // Fetched once: OpenSSL's one-shot SHA256() looks the algorithm up on every call,
  // which costs more than the hash of a short header.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Without a digest the header is neither looked up nor remembered.
  const bool hashed = sha256 != nullptr &&
                      EVP_Digest(authorization.data(), authorization.size(), digest.data(), nullptr, sha256, nullptr) == 1;

  Record record;
  std::uint64_t generation = 0;
  FileStamp now = stamp_file(file_);
  {
    std::lock_guard lock(mutex_);
    refresh_locked(now);
    if (state_ != Verdict::allowed) return state_;
    bool known = false;
    if (hashed) {
      for (const Digest& seen : verified_) {
        known |= CRYPTO_memcmp(seen.data(), digest.data(), digest.size()) == 0;
      }
    }
    if (known) return Verdict::allowed;
    record = record_;
    generation = generation_;
  }

  // The slow hash runs outside the lock so that one wrong guess does not hold up
  // requests whose header is already known.
  std::optional<std::string> password = basic_auth_password(authorization);
  if (!password) return Verdict::refused;
  std::optional<std::string> hash = pbkdf2(*password, record.salt, record.rounds);
  if (!hash || CRYPTO_memcmp(hash->data(), record.hash.data(), kHashBytes) != 0) return Verdict::refused;

  std::lock_guard lock(mutex_);
  // The password changed while the hash ran: the old one no longer counts.
  if (generation != generation_) return Verdict::refused;
  if (!hashed) return Verdict::allowed;
  verified_.push_back(digest);
  if (verified_.size() > kRememberedHeaders) verified_.pop_front();
  return Verdict::allowed;
}

}  // namespace korvex
