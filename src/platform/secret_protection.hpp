#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/outcome.hpp"

namespace korvex {

/// The per-user key file kept in the settings folder.
inline constexpr const char* kSecretKeyFileName = "secret.key";

/// Seals `plain` so that only the same user on the same machine can open it: AES-256-GCM
/// under a key derived (HKDF-SHA256) from the 32 random bytes of the key file in
/// `key_dir`, the machine id and the user id. The key file is created (mode 0600, folder
/// 0700) on first use. Answers nonce | ciphertext | tag, or a failure text naming the key
/// file or the cryptographic step and the system's reason.
Outcome<std::string> protect_bytes(const std::filesystem::path& key_dir, std::string_view plain);

/// Opens a sealing made by `protect_bytes`. Fails, never creating a key file, when the
/// key file is missing or damaged, the sealing was made with another key, user or
/// machine, or any byte of it was changed.
Outcome<std::string> unprotect_bytes(const std::filesystem::path& key_dir, std::string_view sealed);

}  // namespace korvex
