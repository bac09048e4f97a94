/*
 * Keeps the settings key bot_purchased as a JSON text holding an array of coin names. The mark and
 * unmark pair change it inside a caller's update step, and add and remove open the store and run
 * that step themselves. The edits read a malformed stored value as an empty list, so their next
 * write replaces it. get_bot_purchased reads strictly and fails instead.
 */
#include "state/bot_purchased.hpp"

#include <algorithm>

#include "state/coin_lists.hpp"

namespace korvex {
namespace {

constexpr const char* kKey = "bot_purchased";

/// The bookkeeping reading: not a text reads as "[]"; a text that is not a JSON array
/// of strings reads as the empty list.
std::vector<std::string> listed_coins(const Json& stored) {
  if (!stored.is_string()) return {};
  // Text that is not JSON gives nothing here, and an array with non-string entries gives nothing
  // from texts_of_array. Both read as the empty list.
  auto document = parse_json_document(stored.get_ref<const std::string&>());
  if (!document) return {};
  return texts_of_array(*document).value_or(std::vector<std::string>{});
}

}  // namespace

void mark_bot_purchased(SettingsStore::Edit& edit, const std::string& coin) {
  std::optional<Json> stored = edit.get(kKey);
  // An absent key starts from an empty list, so marking creates the key holding just this coin.
  std::vector<std::string> coins = stored ? listed_coins(*stored) : std::vector<std::string>{};
  if (std::find(coins.begin(), coins.end(), coin) != coins.end()) return;
  coins.push_back(coin);
  // The whole list is written back as new text, so a malformed stored value is replaced by the
  // cleaned list.
  edit.set(kKey, compact_text_array(coins));
}

void unmark_bot_purchased(SettingsStore::Edit& edit, const std::string& coin) {
  std::optional<Json> stored = edit.get(kKey);
  if (!stored) return;
  std::vector<std::string> coins = listed_coins(*stored);
  auto it = std::find(coins.begin(), coins.end(), coin);
  if (it == coins.end()) return;
  coins.erase(it);
  edit.set(kKey, compact_text_array(coins));
}

void add_bot_purchased(AppContext& ctx, const std::string& coin) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return;
  (void)(*store)->update([&](SettingsStore::Edit& edit) { mark_bot_purchased(edit, coin); });
}

void remove_bot_purchased(AppContext& ctx, const std::string& coin) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return;
  (void)(*store)->update([&](SettingsStore::Edit& edit) { unmark_bot_purchased(edit, coin); });
}

Outcome<std::vector<std::string>> get_bot_purchased(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  std::optional<Json> stored = (*store)->get(kKey);
  if (!stored || !stored->is_string()) return std::vector<std::string>{};
  // A text that is not an array of strings fails here with the reader's error, where the edits
  // would have read it as empty.
  return read_text_array(stored->get_ref<const std::string&>());
}

}  // namespace korvex
