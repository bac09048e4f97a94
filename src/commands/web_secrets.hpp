#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

// The HTTP forms of the secret commands. The web server reaches the local network and,
// through the tunnel, the internet, so secrets never travel back over it: they are shown
// as a fixed mask, and a mask sent back means "keep what is stored".

/// Stands in for a stored secret over HTTP and in `debug_store`; the same whatever it
/// hides, so it gives away nothing, not even a length.
inline constexpr std::string_view kSecretMask = "********";

/// The stored key record with `api_secret` and `passphrase` replaced by the mask; null
/// when nothing usable is stored (a stored value that is not a key record included).
Outcome<Json> get_api_keys_over_http(AppContext& ctx);

/// The mask when a non-empty key is stored, otherwise the empty text.
Outcome<std::string> get_openrouter_key_over_http(AppContext& ctx);

/// `save_api_keys`, where any field equal to the mask keeps the stored record's value.
/// Fails without storing anything when a field is the mask and no readable record is
/// stored.
Outcome<std::string> save_api_keys_over_http(AppContext& ctx, const ApiKeys& keys);

/// `save_openrouter_key`, except that the mask keeps the stored key as it is. Fails when
/// the mask is sent and no key is stored.
Outcome<std::string> save_openrouter_key_over_http(AppContext& ctx, const std::string& key);

}  // namespace korvex
