#pragma once

#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "state/app_context.hpp"
#include "state/settings_store.hpp"

namespace korvex {

/// Appends the coin to `bot_purchased` unless it is listed already (byte for byte).
/// Never fails: without a settings store nothing happens; a failed save keeps the
/// change in the store's memory. A stored value of the wrong shape counts as empty.
void add_bot_purchased(AppContext& ctx, const std::string& coin);

/// Removes the first entry equal to the coin. Writes nothing when the coin is not
/// listed, and never creates the key. Never fails, like `add_bot_purchased`.
void remove_bot_purchased(AppContext& ctx, const std::string& coin);

/// The changes of `add_bot_purchased` and `remove_bot_purchased` inside an update step
/// that writes other keys in the same save.
void mark_bot_purchased(SettingsStore::Edit& edit, const std::string& coin);
void unmark_bot_purchased(SettingsStore::Edit& edit, const std::string& coin);

/// The coins the system bought itself, in the order of their first purchase. Fails with
/// the store's error text, or with the reader's message and position for a stored text
/// that is not a JSON array of strings; absent or not a text answers the empty list.
Outcome<std::vector<std::string>> get_bot_purchased(AppContext& ctx);

}  // namespace korvex
