#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// The update extension's settings: where the latest release's manifest is, and the
/// release signer's minisign public key (Base64 of the key file's text, as the
/// release tooling prints it).
struct UpdateSettings {
  std::string manifest_url;
  std::string public_key;
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

/// Reads a minisign public key given as Base64 of the key file, as the key file's text
/// ("untrusted comment: ..." then the key line) or as the key line alone. Failure says
/// what is wrong with it.
Outcome<MinisignPublicKey> read_minisign_public_key(std::string_view text);

/// Checks a minisign signature file (untrusted comment, signature line, trusted
/// comment, global signature) over `message`: the key id must match, the signature
/// (plain "Ed" or prehashed "ED") must verify, and so must the global signature over
/// the trusted comment. Failure says which step did not hold.
Status verify_minisign(const MinisignPublicKey& key, std::string_view message, std::string_view signature_file);

/// Redirects the update check follows for one file, each from https to https.
inline constexpr int kMaxUpdateRedirects = 5;

/// The update check: fetches the manifest and its signature (the manifest's address
/// followed by ".minisig"), each through up to `kMaxUpdateRedirects` redirects from
/// https to https within `time_limit` and `kMaxReplyBodyBytes` for the whole chain,
/// verifies what arrives at the end with the configured key, and answers
/// {"available", "current_version", "version", "notes", "pub_date"} from the manifest's
/// members of those names. Nothing is downloaded or installed. A manifest whose
/// signature does not verify is refused with a failure.
Outcome<Json> check_for_update(const UpdateSettings& settings, std::string_view current_version,
                               std::chrono::milliseconds time_limit);

/// Compares dotted version numbers ("2.3.1" < "2.10.0"); a pre-release or build suffix
/// after "-" or "+" is ignored. Answers -1, 0 or 1; unreadable parts count as 0.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace korvex
