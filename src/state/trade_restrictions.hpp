#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The coin a command argument names: the text upper-cased by full Unicode case
/// mapping, then every "-USDT" removed, left to right. btc-usdt, BTC-USDT and btc all
/// give BTC.
std::string coin_of_argument(std::string_view argument);

// Do-Not-Trade list. The in-memory set `do_not_trade` is mirrored under
// `restricted_coins` as a text holding a compact JSON array. Each change is made to the
// stored list as it is on disk (the other process may have changed it) in one update
// step, and the set takes in the stored coins at that moment. Its lock is always taken
// last.

/// Start-up: adds the coins stored under `restricted_coins` (a text holding a JSON
/// array of strings) exactly as stored. Anything else, or no settings store, adds
/// nothing.
void load_do_not_trade(AppContext& ctx);

/// The order placer's addition after a compliance refusal of `inst_id`: the coin of the
/// upper-cased id joins the set; a newly listed coin is logged and the list written out
/// (settings failures leave it in memory only). Answers whether the coin was new.
bool add_to_do_not_trade(AppContext& ctx, const std::string& inst_id);

/// Whether the coin is listed, byte for byte.
bool is_do_not_trade(AppContext& ctx, const std::string& coin);

/// The listed coins in ascending byte order.
Outcome<std::vector<std::string>> get_restricted_coins(AppContext& ctx);
/// Unlists the coin of `ccy` (also when it was not listed) and answers
/// "{} removed from restricted list.". Settings failures are ignored.
Outcome<std::string> remove_restricted_coin(AppContext& ctx, const std::string& ccy);
/// Empties the list and answers "Restricted list cleared.". Settings failures are
/// ignored.
Outcome<std::string> clear_restricted_coins(AppContext& ctx);

// Asset locks. `full_lock_set` and `trail_lock_set` are mirrored as plain JSON arrays
// under `full_lock_assets` and `trail_lock_assets`. Each toggle or sale changes the
// stored lists as they are on disk in one update step, after uniting them with the sets
// (as a load does), so a toggle before any load keeps the stored locks and a coin that
// the other process locked or unlocked stays so. Lock order: the settings store's
// update step, then `full_lock_set`, then `trail_lock_set`, then `peak_prices`; none of
// these is held while a bot-log line is written. Call none of the functions below while
// holding a set lock.

/// Unites the stored lock lists with the sets in memory (never removes a coin). A list
/// of the wrong shape adds nothing; so does a missing settings store.
void load_asset_locks(AppContext& ctx);

/// Writes the union of both sets and the stored lists to the settings file, and takes
/// the stored coins into the sets; failures are ignored.
void save_asset_locks(AppContext& ctx);

/// Exit management after a sale: drops the coin from the trail-lock set and writes both
/// sets, as one step against concurrent loads and toggles.
void release_trail_lock_after_sale(AppContext& ctx, const std::string& coin);

/// {"full":[...],"trail":[...]} after `load_asset_locks`; coins in set order.
Outcome<Json> get_asset_locks(AppContext& ctx);

/// Locks the coin of `ccy` fully (dropping any trail lock), or unlocks it and forgets its
/// peak price when it was fully locked; answers "full_locked" or "unlocked".
Outcome<std::string> toggle_full_lock(AppContext& ctx, const std::string& ccy);
/// The mirror image for the trail lock; answers "trail_locked" or "unlocked".
Outcome<std::string> toggle_trail_lock(AppContext& ctx, const std::string& ccy);

}  // namespace korvex
