#pragma once

#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// One supported exchange as the onboarding and settings screens show it. Only OKX is
/// traded; the choice of another is recorded only.
struct ExchangeInfo {
  std::string id;
  std::string name;
  bool requires_passphrase = false;
  bool us_available = false;
  std::string referral_link;
  std::string logo_emoji;
  std::string description;
};

/// The fixed table of five exchanges, OKX first.
std::vector<ExchangeInfo> supported_exchanges();

/// The table as one compact JSON array text, members in the record's field order.
Outcome<std::string> get_supported_exchanges(AppContext& ctx);

/// The stored `active_exchange` text; "OKX" when absent, not a text, or the settings
/// store cannot be opened. Never fails.
Outcome<std::string> get_active_exchange(AppContext& ctx);

/// Stores the identifier as given (unchecked, the empty text included) and answers
/// "Active exchange set to {}". Fails with the store's error text.
Outcome<std::string> set_active_exchange(AppContext& ctx, const std::string& exchange_id);

/// The stored `onboarding_completed` boolean; false for anything else. Never fails.
Outcome<bool> check_onboarding_complete(AppContext& ctx);

/// Stores true under `onboarding_completed` and answers "Onboarding marked complete".
/// Fails with the store's error text.
Outcome<std::string> set_onboarding_complete(AppContext& ctx);

}  // namespace korvex
