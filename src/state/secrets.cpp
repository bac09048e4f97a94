#include "state/secrets.hpp"

#include <array>
#include <exception>

#include "common/text.hpp"
#include "platform/secret_protection.hpp"

namespace korvex {

namespace {

constexpr std::string_view kMarker = kProtectedSecretMarker;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

/// Strict standard Base64: padding required, no white space, and unused bits zero, so
/// that every changed character changes the bytes or is refused.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> value{};
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        v <<= 6;
        continue;
      }
      int d = value[static_cast<unsigned char>(text[i + j])];
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace

StoredSecret read_stored_secret(SettingsStore& store, const std::string& key) {
  StoredSecret answer;
  try {
    std::optional<Json> value = store.get(key);
    if (!value) return answer;
    answer.state = StoredSecret::State::wrong_form;
    if (!value->is_string()) return answer;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.compare(0, kMarker.size(), kMarker) != 0) {
      answer.state = StoredSecret::State::text;
      answer.text = text;
      return answer;
    }
    std::optional<std::string> sealed = base64_decode(std::string_view(text).substr(kMarker.size()));
    if (!sealed) return answer;
    const std::filesystem::path dir = store.file().parent_path();
    Outcome<std::string> plain = unprotect_bytes(dir, *sealed, key);
    bool unbound = false;
    if (!plain.ok()) {
      // Sealed before values were bound to their setting: it opens this once and is
      // sealed again, bound, for the next save.
      plain = unprotect_bytes(dir, *sealed, {});
      unbound = plain.ok();
    }
    if (!plain.ok() || !is_valid_utf8(plain.value())) return answer;
    if (unbound) {
      // Only while the value is unchanged, so that a save of new keys meanwhile wins.
      Outcome<std::string> bound = protect_secret(dir, key, plain.value());
      if (bound.ok()) (void)store.replace_if(key, *value, std::move(bound).value());
    }
    answer.state = StoredSecret::State::text;
    answer.text = std::move(plain).value();
    return answer;
  } catch (const std::exception&) {
    return StoredSecret{StoredSecret::State::wrong_form, {}};
  }
}

Outcome<std::string> protect_secret(const std::filesystem::path& config_dir, const std::string& setting,
                                    const std::string& plain) {
  try {
    Outcome<std::string> sealed = protect_bytes(config_dir, plain, setting);
    if (!sealed.ok()) return sealed.failure();
    return std::string(kMarker) + base64_encode(sealed.value());
  } catch (const std::exception& e) {
    return fail(fill("Could not protect the secret: {}", {e.what()}));
  }
}

}  // namespace korvex
