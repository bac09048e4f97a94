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
/// `key_dir`, the machine id and the user id, with `bound_to` as additional data so that
/// the sealing opens only for the same `bound_to`. The key file is created (mode 0600,
/// folder 0700) on first use; an existing one is refused when it is a symbolic link,
/// belongs to another user or stays readable by others (one of ours is narrowed to
/// 0600 first). The derived key is kept in this process's memory and derived again only
/// when the key file's bytes change. Answers nonce | ciphertext | tag, or a failure
/// text naming the key file or the cryptographic step and the system's reason.
Outcome<std::string> protect_bytes(const std::filesystem::path& key_dir, std::string_view plain,
                                   std::string_view bound_to);

/// Opens a sealing made by `protect_bytes` with the same `bound_to` (an empty one opens
/// sealings made without additional data). Fails, never creating a key file, when the
/// key file is missing, damaged or refused, the sealing was made with another key, user,
/// machine or `bound_to`, or any byte of it was changed.
Outcome<std::string> unprotect_bytes(const std::filesystem::path& key_dir, std::string_view sealed,
                                     std::string_view bound_to);

}  // namespace korvex
