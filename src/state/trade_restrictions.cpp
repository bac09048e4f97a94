#include "state/trade_restrictions.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/text.hpp"
#include "exchange/balances.hpp"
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

/// Writes the whole Do-Not-Trade set. The copy is taken inside the update step so that
/// of two writers racing, the later write carries both changes.
void write_restricted_coins(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return;
  (void)(*store)->update([&](SettingsStore::Edit& edit) {
    std::vector<std::string> coins = ctx.do_not_trade.with([](CoinSet& set) { return coins_of(set); });
    edit.set(kRestrictedKey, compact_text_array(coins));
  });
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

void unite_stored_locks(AppContext& ctx, const SettingsStore::Edit& edit) {
  unite(ctx.full_lock_set, stored_lock_list(edit.get(kFullLockKey)));
  unite(ctx.trail_lock_set, stored_lock_list(edit.get(kTrailLockKey)));
}

/// Copies the sets one at a time, never holding both.
void write_lock_lists(AppContext& ctx, SettingsStore::Edit& edit) {
  std::vector<std::string> full = ctx.full_lock_set.with([](CoinSet& s) { return coins_of(s); });
  std::vector<std::string> trail = ctx.trail_lock_set.with([](CoinSet& s) { return coins_of(s); });
  edit.set(kFullLockKey, Json(full));
  edit.set(kTrailLockKey, Json(trail));
}

/// Runs `change` on the lock sets and writes them out in one update step, so that no
/// load or other toggle can slip between the change and its write. Without a settings
/// store the change is made in memory only.
template <class Change>
void change_locks_and_save(AppContext& ctx, Change&& change) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) {
    change();
    return;
  }
  (void)(*store)->update([&](SettingsStore::Edit& edit) {
    change();
    write_lock_lists(ctx, edit);
  });
}

enum class LockKind { full, trail };

std::string toggle_lock(AppContext& ctx, const std::string& ccy, LockKind kind) {
  const std::string coin = coin_of_argument(ccy);
  std::string state;
  change_locks_and_save(ctx, [&] {
    ctx.full_lock_set.with([&](CoinSet& full) {
      ctx.trail_lock_set.with([&](CoinSet& trail) {
        CoinSet& own = kind == LockKind::full ? full : trail;
        CoinSet& other = kind == LockKind::full ? trail : full;
        if (own.erase(coin) != 0) {
          ctx.peak_prices.with([&](auto& peaks) { peaks.erase(coin); });
          state = "unlocked";
        } else {
          own.insert(coin);
          other.erase(coin);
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
  const bool added = ctx.do_not_trade.with([&](CoinSet& set) { return set.insert(coin).second; });
  if (!added) return false;
  append_bot_log(ctx, fill("[\u26D4 DO-NOT-TRADE] {} added to restricted list due to "
                           "compliance/restriction error.",
                           {coin}));
  write_restricted_coins(ctx);
  return true;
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
  ctx.do_not_trade.with([&](CoinSet& set) { set.erase(coin); });
  write_restricted_coins(ctx);
  append_bot_log(ctx, fill("[System] {} removed from Do-Not-Trade list.", {coin}));
  return fill("{} removed from restricted list.", {coin});
}

Outcome<std::string> clear_restricted_coins(AppContext& ctx) {
  ctx.do_not_trade.with([](CoinSet& set) { set.clear(); });
  // Writes the set as it stands rather than a fixed "[]": a coin that the order placer
  // lists meanwhile must not vanish from the file while it stays in memory.
  write_restricted_coins(ctx);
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
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return;
  (void)(*store)->update([&](SettingsStore::Edit& edit) { write_lock_lists(ctx, edit); });
}

void release_trail_lock_after_sale(AppContext& ctx, const std::string& coin) {
  change_locks_and_save(ctx, [&] { ctx.trail_lock_set.with([&](CoinSet& s) { s.erase(coin); }); });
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
