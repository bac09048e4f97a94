#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// "has_api_keys: {}, raw_value: {}": whether `api_keys` is stored, and its value with
/// every secret replaced by a fixed mask ("none" when nothing is stored). Always a
/// success; a store that cannot be opened gives "Store error: {}".
Outcome<std::string> debug_store(AppContext& ctx);

/// One line per probe (the global endpoint, the US endpoint, the probe site): "OK {}: {}"
/// with the status and its reason phrase, or "FAIL {}: {}" with the client's text. Fails
/// only when no client can be built.
Outcome<std::string> diagnose_network(AppContext& ctx);

/// {"trading_account": reply} with the exchange's balance reply as it came, or the fixed
/// answers for a store that cannot be opened and for missing keys.
Outcome<std::string> debug_balance(AppContext& ctx);

}  // namespace korvex
