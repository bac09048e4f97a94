#include "state/trade_restrictions.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/instruments.hpp"
#include "common/text.hpp"
#include "platform/unicode.hpp"
#include "state/coin_lists.hpp"
#include "state/process_state.hpp"

namespace korvex {
namespace {

constexpr const char* kRestrictedKey = "restricted_coins";
constexpr const char* kFullLockKey = "full_lock_assets";
constexpr const char* kTrailLockKey = "trail_lock_assets";

using CoinSet = std::unordered_set<std::string>;

std::vector<std::string> coins_of(const CoinSet& set) { return {set.begin(), set.end()}; }

/// A stored list of coins in its stored order, each coin once, changed by adding and
/// removing single coins. Every change of a persisted set goes through one: the other
/// process may have changed the stored list since this one loaded it, and writing the
/// set held in memory would undo its change.
class StoredCoins {
 public:
  explicit StoredCoins(std::vector<std::string> coins) : coins_(std::move(coins)) {
    CoinSet seen;
    std::erase_if(coins_, [&](const std::string& coin) { return !seen.insert(coin).second; });
  }
  const std::vector<std::string>& coins() const { return coins_; }
  /// Whether a change did anything, so that a change that finds its work done writes
  /// nothing.
  bool changed() const { return changed_; }
  void add(const std::string& coin) {
    if (std::find(coins_.begin(), coins_.end(), coin) != coins_.end()) return;
    coins_.push_back(coin);
    changed_ = true;
  }
  void remove(const std::string& coin) { changed_ = std::erase(coins_, coin) != 0 || changed_; }
  void clear() {
    changed_ = changed_ || !coins_.empty();
    coins_.clear();
  }
  /// Writes the list even when no coin changed, as the commands do.
  void mark_changed() { changed_ = true; }

 private:
  std::vector<std::string> coins_;
  bool changed_ = false;
};

/// `restricted_coins` as stored: a text holding a JSON array of texts; anything else
/// holds no coins (and is replaced by the next change).
StoredCoins stored_restricted(const SettingsStore::Edit& edit) {
  std::optional<Json> stored = edit.get(kRestrictedKey);
  if (!stored || !stored->is_string()) return StoredCoins({});
  auto document = parse_json_document(stored->get_ref<const std::string&>());
  if (!document) return StoredCoins({});
  return StoredCoins(texts_of_array(*document).value_or(std::vector<std::string>{}));
}

/// A stored lock list: an array of strings, or a text holding one.
std::vector<std::string> stored_lock_list(const std::optional<Json>& stored) {
  if (!stored) return {};
  if (auto coins = texts_of_array(*stored)) return *coins;
  if (stored->is_string()) {
    if (auto document = parse_json_document(stored->get_ref<const std::string&>())) {
      if (auto coins = texts_of_array(*document)) return *coins;
    }
  }
  return {};
}

void unite(Guarded<CoinSet>& set, const std::vector<std::string>& coins) {
  if (coins.empty()) return;
  set.with([&](CoinSet& s) { s.insert(coins.begin(), coins.end()); });
}

/// Runs `change` on the Do-Not-Trade set and the stored list together in one update
/// step, after taking the stored coins into the set. Without a settings store only the
/// set changes.
template <class Change>
void change_restricted(AppContext& ctx, Change&& change) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) {
    StoredCoins none({});
    ctx.do_not_trade.with([&](CoinSet& set) { change(set, none); });
    return;
  }
  (void)(*store)->update([&](SettingsStore::Edit& edit) {
    StoredCoins stored = stored_restricted(edit);
    ctx.do_not_trade.with([&](CoinSet& set) {
      set.insert(stored.coins().begin(), stored.coins().end());
      change(set, stored);
    });
    if (stored.changed()) edit.set(kRestrictedKey, compact_text_array(stored.coins()));
  });
}

void unite_stored_locks(AppContext& ctx, const SettingsStore::Edit& edit) {
  unite(ctx.full_lock_set, stored_lock_list(edit.get(kFullLockKey)));
  unite(ctx.trail_lock_set, stored_lock_list(edit.get(kTrailLockKey)));
}

/// Runs `change` on the lock sets and on the stored lock lists together in one update
/// step, after uniting the stored lists with the sets (as a load does), so that no load
/// or other toggle slips between the change and its write and no coin that the other
/// process locked is lost. Without a settings store only the sets change.
template <class Change>
void change_locks(AppContext& ctx, Change&& change) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) {
    StoredCoins full({});
    StoredCoins trail({});
    change(full, trail);
    return;
  }
  (void)(*store)->update([&](SettingsStore::Edit& edit) {
    StoredCoins full(stored_lock_list(edit.get(kFullLockKey)));
    StoredCoins trail(stored_lock_list(edit.get(kTrailLockKey)));
    unite(ctx.full_lock_set, full.coins());
    unite(ctx.trail_lock_set, trail.coins());
    change(full, trail);
    edit.set(kFullLockKey, Json(full.coins()));
    edit.set(kTrailLockKey, Json(trail.coins()));
  });
}

enum class LockKind { full, trail };

std::string toggle_lock(AppContext& ctx, const std::string& ccy, LockKind kind) {
  const std::string coin = coin_of_argument(ccy);
  std::string state;
  change_locks(ctx, [&](StoredCoins& stored_full, StoredCoins& stored_trail) {
    StoredCoins& stored_own = kind == LockKind::full ? stored_full : stored_trail;
    StoredCoins& stored_other = kind == LockKind::full ? stored_trail : stored_full;
    ctx.full_lock_set.with([&](CoinSet& full) {
      ctx.trail_lock_set.with([&](CoinSet& trail) {
        CoinSet& own = kind == LockKind::full ? full : trail;
        CoinSet& other = kind == LockKind::full ? trail : full;
        if (own.erase(coin) != 0) {
          ctx.peak_prices.with([&](auto& peaks) { peaks.erase(coin); });
          stored_own.remove(coin);
          state = "unlocked";
        } else {
          own.insert(coin);
          other.erase(coin);
          stored_own.add(coin);
          stored_other.remove(coin);
          state = kind == LockKind::full ? "full_locked" : "trail_locked";
        }
      });
    });
  });
  const char* tag = kind == LockKind::full ? "[HoldLock]" : "[TrailLock]";
  append_bot_log(ctx, fill("{} {} \u2192 {}", {tag, coin, state}));
  return state;
}

}  // namespace

std::string coin_of_argument(std::string_view argument) {
  return coin_of_inst_id(to_upper_unicode(argument));
}

void load_do_not_trade(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return;
  std::optional<Json> stored = (*store)->get(kRestrictedKey);
  if (!stored) return;
  const std::string text = stored->is_string() ? stored->get<std::string>() : std::string("[]");
  auto document = parse_json_document(text);
  if (!document) return;
  auto coins = texts_of_array(*document);
  if (!coins) return;
  unite(ctx.do_not_trade, *coins);
}

bool add_to_do_not_trade(AppContext& ctx, const std::string& inst_id) {
  const std::string coin = coin_of_argument(inst_id);
  bool added = false;
  change_restricted(ctx, [&](CoinSet& set, StoredCoins& stored) {
    added = set.insert(coin).second;
    stored.add(coin);
  });
  if (added) {
    append_bot_log(ctx, fill("[\u26D4 DO-NOT-TRADE] {} added to restricted list due to "
                             "compliance/restriction error.",
                             {coin}));
  }
  return added;
}

bool is_do_not_trade(AppContext& ctx, const std::string& coin) {
  return ctx.do_not_trade.with([&](const CoinSet& set) { return set.count(coin) != 0; });
}

Outcome<std::vector<std::string>> get_restricted_coins(AppContext& ctx) {
  std::vector<std::string> coins = ctx.do_not_trade.with([](CoinSet& set) { return coins_of(set); });
  // std::string compares its bytes as unsigned values: plain byte order.
  std::stable_sort(coins.begin(), coins.end());
  return coins;
}

Outcome<std::string> remove_restricted_coin(AppContext& ctx, const std::string& ccy) {
  const std::string coin = coin_of_argument(ccy);
  change_restricted(ctx, [&](CoinSet& set, StoredCoins& stored) {
    set.erase(coin);
    stored.remove(coin);
    stored.mark_changed();
  });
  append_bot_log(ctx, fill("[System] {} removed from Do-Not-Trade list.", {coin}));
  return fill("{} removed from restricted list.", {coin});
}

Outcome<std::string> clear_restricted_coins(AppContext& ctx) {
  change_restricted(ctx, [](CoinSet& set, StoredCoins& stored) {
    set.clear();
    stored.clear();
    stored.mark_changed();
  });
  append_bot_log(ctx, "[System] Do-Not-Trade list cleared.");
  return std::string("Restricted list cleared.");
}

void load_asset_locks(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return;
  // Inside the update step: a toggle's removal and its write are one step, so a load
  // cannot read the old list and bring the coin back.
  (void)(*store)->update([&](SettingsStore::Edit& edit) { unite_stored_locks(ctx, edit); });
}

void save_asset_locks(AppContext& ctx) {
  // Every change already wrote itself; what is left is to take in the other process's
  // locks and write the union, never dropping a coin that either side holds.
  change_locks(ctx, [&](StoredCoins& full, StoredCoins& trail) {
    for (const std::string& coin : coins_of(ctx.full_lock_set.copy())) full.add(coin);
    for (const std::string& coin : coins_of(ctx.trail_lock_set.copy())) trail.add(coin);
  });
}

void release_trail_lock_after_sale(AppContext& ctx, const std::string& coin) {
  change_locks(ctx, [&](StoredCoins&, StoredCoins& trail) {
    ctx.trail_lock_set.with([&](CoinSet& s) { s.erase(coin); });
    trail.remove(coin);
  });
}

Outcome<Json> get_asset_locks(AppContext& ctx) {
  load_asset_locks(ctx);
  std::vector<std::string> full = ctx.full_lock_set.with([](CoinSet& s) { return coins_of(s); });
  std::vector<std::string> trail = ctx.trail_lock_set.with([](CoinSet& s) { return coins_of(s); });
  return Json{{"full", full}, {"trail", trail}};
}

Outcome<std::string> toggle_full_lock(AppContext& ctx, const std::string& ccy) {
  return toggle_lock(ctx, ccy, LockKind::full);
}

Outcome<std::string> toggle_trail_lock(AppContext& ctx, const std::string& ccy) {
  return toggle_lock(ctx, ccy, LockKind::trail);
}

}  // namespace korvex
