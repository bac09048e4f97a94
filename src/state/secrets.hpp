#pragma once

#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "state/settings_store.hpp"

namespace korvex {

/// The start of every protected value. No plain value starts so: a JSON text starts
/// with "{", "[", white space, a quote, a digit, "-", "t", "f" or "n", an AI service key
/// with "sk-".
inline constexpr std::string_view kProtectedSecretMarker = "kvxp1:";

/// What reading a secret setting (`api_keys`, `openrouter_key`) gives.
struct StoredSecret {
  enum class State { absent, wrong_form, text };
  State state = State::absent;
  std::string text;  // the plain text when state == text

  bool is_text() const { return state == State::text; }
};

/// The only way to read `api_keys` or `openrouter_key`: absent when nothing is stored;
/// wrong form for a value that is not a text or a protected text that cannot be turned
/// back (also one sealed for another setting); otherwise the plain text (a plain value
/// written before protection reads as is). A value sealed before sealings were bound to
/// their setting opens and is replaced in the store's copy by a bound sealing, which
/// the next save writes.
StoredSecret read_stored_secret(SettingsStore& store, const std::string& key);

/// The protected form of a secret stored under `setting`: a marker, then Base64 of its
/// sealing under the per-user key kept beside the settings file in `config_dir`, bound
/// to the setting's name so that it does not open under another setting.
Outcome<std::string> protect_secret(const std::filesystem::path& config_dir, const std::string& setting,
                                    const std::string& plain);

}  // namespace korvex
