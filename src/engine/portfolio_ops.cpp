/*
 * Implements the whole-portfolio commands: selling every holding, rotating into the strongest
 * risers, and force-selling losers. Each copies the trade counts before it reads the balances,
 * then sells through sell_holding. That call claims the coin and refuses when another path is
 * trading it or has sold it since the copy. Paper sales are recorded through note_sale, so a later
 * pass skips a row that has not changed since. The rotation reads the universe, the settings and
 * the keys before it sells anything. It then carries the sale's counts and the coins it passed
 * over into a BuyBasis, which confirm_buy checks again under each coin's claim.
 */
#include "engine/portfolio_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "engine/holdings.hpp"
#include "engine/ranking.hpp"
#include "exchange/balances.hpp"
#include "exchange/exchange_number.hpp"
#include "exchange/market_data.hpp"
#include "exchange/order_placer.hpp"
#include "exchange/request_frame.hpp"
#include "exchange/selling.hpp"
#include "state/entry_prices.hpp"
#include "state/key_commands.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

constexpr std::chrono::milliseconds kSettleAfterSale{1000};
constexpr std::uint64_t kDefaultRotationSlots = 5;
// The order size text for every rotation buy; it is the same whatever the coin's price.
const char* const kRotationBuySize = "5";

// Puts "; " only between lines: {"a","b"} gives "a; b", and an empty list gives empty text.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// What a sale of everything leaves a rotation's buys to decide on: the counts copied
// before its balance read, and the holdings it passed over because another path was
// trading them, with the reason (they may still be held).
struct AfterSale {
  TradeCounts seen;
  std::unordered_map<std::string, std::string> left_to_others;
};

// `after` is null for panic_sell; the rotation passes one to learn which coins it must not buy.
// The counts are copied before the balance read so that sell_holding can tell when a sale counted
// later has made a row stale.
Outcome<std::string> sell_every_holding(AppContext& ctx, const ApiKeys& keys, AfterSale* after = nullptr) {
  const TradeCounts seen = ctx.trade_counts.copy();
  if (after) after->seen = seen;
  Outcome<std::vector<Balance>> rows = fetch_balances(ctx, keys);
  // A failed balance read returns before any sale is tried.
  if (!rows.ok()) return rows.failure();
  std::vector<std::string> lines;
  bool held = false;
  for (const Balance& row : rows.value()) {
    // Cash rows, and paper-sold rows unchanged since their sale, do not count as held; an account
    // with only those answers "No open positions to sell".
    if (is_cash_row(row) || sold_on_paper(ctx, row)) continue;
    held = true;
    const std::string inst_id = row.ccy + "-USDT";
    Outcome<std::string> sold = sell_holding(ctx, keys, row, seen);
    if (sold.ok()) {
      // Only a sale text starting with "[PAPER]" is remembered.
      note_sale(ctx, row, sold.value());
      lines.push_back(sold.value());
    } else {
      const bool passed_over = sold.error() == kCoinBusySale || sold.error() == kSoldSinceRead;
      // Only the two pass-over failures, on rows worth at least 1 in eq_usd, reach the rotation;
      // an order error shows in the lines but is not kept in left_to_others.
      if (after && passed_over && row.eq_usd >= 1) after->left_to_others.emplace(row.ccy, sold.error());
      lines.push_back(fill("{}: {}", {inst_id, sold.error()}));
    }
  }
  // `held` is set before the sale is tried, so an account whose sales all failed still answers
  // "Panic sell executed".
  if (!held) return std::string("No open positions to sell");
  return "Panic sell executed: " + joined(lines);
}

// maxOpen as the rotation reads it: a non-negative whole JSON number, else 5.
std::uint64_t rotation_slots(SettingsStore& store) {
  const std::optional<Json> settings = strategy_object(store);
  if (!settings) return kDefaultRotationSlots;
  auto member = settings->find("maxOpen");
  if (member == settings->end()) return kDefaultRotationSlots;
  // A whole JSON number is taken as it stands; a fraction, a negative number or text falls back to
  // 5. For example, 3 gives 3, while 3.5 or -2 gives 5.
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  }
  return kDefaultRotationSlots;
}

// Reads the key record directly rather than through read_command_keys, with its own failure texts;
// a failure to read the record passes through unchanged.
Outcome<ApiKeys> rotation_keys(AppContext& ctx) {
  Outcome<KeyRecord> record = read_key_record(ctx);
  if (!record.ok()) return record.failure();
  switch (record->state) {
    case KeyRecord::State::missing:
      return fail("No API keys");
    case KeyRecord::State::wrong_form:
      return fail("Bad keys format");
    case KeyRecord::State::unparsable:
      return fail(record->message);
    case KeyRecord::State::found:
      break;
  }
  return std::move(record->keys);
}

// A missing or unreadable field reads as 0.
double text_number_or_zero(const Json& row, const char* name) { return exchange_number(row, name).value_or(0); }

}  // namespace

Outcome<std::string> panic_sell(AppContext& ctx) {
  Outcome<ApiKeys> keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();
  return sell_every_holding(ctx, keys.value());
}

std::optional<RotationScore> score_rotation_candidate(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto inst = row.find("instId");
  if (inst == row.end() || !inst->is_string()) return std::nullopt;
  const std::string& inst_id = inst->get_ref<const std::string&>();
  if (!inst_id.ends_with("-USDT")) return std::nullopt;

  const double last = text_number_or_zero(row, "last");
  const double open = text_number_or_zero(row, "open24h");
  // For last 110 and open24h 100, chg is 10. An open that is 0 or unreadable gives 0, which the
  // rotation never buys.
  const double chg = open > 0 ? (last - open) / open * 100 : 0;
  std::optional<double> vol = exchange_number(row, "vol24h");
  if (!vol) return std::nullopt;
  // For chg 10 and vol 1000000, the score is 10 + 13.8/1000000, about 10.0000138. A negative
  // volume makes the log NaN, which ranks last.
  return RotationScore{inst_id, std::fabs(chg) + std::log(*vol) / 1000000, chg};
}

void rank_rotation_scores(std::vector<RotationScore>& scores) {
  rank_highest_first(scores, [](const RotationScore& s) { return s.score; });
}

Outcome<std::string> rotate_strongest(AppContext& ctx) {
  // Everything that can fail is read before the sale, so that a failure never leaves
  // the account in cash with nothing bought.
  Outcome<std::string> universe = get_universe(ctx);
  if (!universe.ok()) return universe.failure();
  Outcome<Json> reply = parse_json_text(universe.value());
  if (!reply.ok()) return reply.failure();
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  Outcome<ApiKeys> keys = rotation_keys(ctx);
  if (!keys.ok()) return keys.failure();
  const std::uint64_t slots = rotation_slots(*store.value());

  AfterSale after;
  (void)sell_every_holding(ctx, keys.value(), &after);
  pause_scaled(ctx, kSettleAfterSale);

  std::vector<RotationScore> scores;
  // A reply that is not an object or has no "data" array gives no scores, so the answer becomes
  // "nothing qualified".
  if (reply->is_object()) {
    auto data = reply->find("data");
    if (data != reply->end() && data->is_array()) {
      for (const Json& row : *data) {
        if (std::optional<RotationScore> score = score_rotation_candidate(row)) scores.push_back(std::move(*score));
      }
    }
  }
  rank_rotation_scores(scores);

  // The rotation counts on its sale having left nothing held; what it passed over, and
  // whatever others bought meanwhile, takes places from its buys.
  BuyBasis basis{std::move(after.seen), {}, static_cast<std::size_t>(slots)};
  for (const auto& [coin, reason] : after.left_to_others) basis.held.insert(coin);
  std::vector<std::string> lines;
  std::vector<std::string> tried;
  // Only the top `slots` rows are looked at, and a falling row among them is skipped, not
  // replaced: with 5 slots and two falling rows in the top 5, at most 3 buys happen.
  const std::size_t considered = static_cast<std::size_t>(std::min<std::uint64_t>(slots, scores.size()));
  for (std::size_t i = 0; i < considered; ++i) {
    const RotationScore& pick = scores[i];
    // Written as a negation so that a NaN change is skipped too.
    if (!(pick.chg > 0)) continue;
    const std::string coin = coin_of_inst_id(pick.inst_id);
    // A holding passed over may still be held: buying more would make it bigger, not new.
    if (auto left = after.left_to_others.find(coin); left != after.left_to_others.end()) {
      lines.push_back(fill("{}: {}", {pick.inst_id, left->second}));
      continue;
    }
    std::optional<CoinClaim> claim = CoinClaim::take(ctx, coin);
    if (!claim) {
      lines.push_back(fill("{}: {}", {pick.inst_id, kCoinBusySale}));
      continue;
    }
    // Coins already tried in this rotation count against the limit here.
    const BuyVerdict verdict = claim->confirm_buy(basis, tried);
    if (verdict != BuyVerdict::go) {
      const char* why = verdict == BuyVerdict::bought_elsewhere ? kBoughtSinceReason : kLimitReachedReason;
      lines.push_back(fill("{}: Skipped: {}", {pick.inst_id, why}));
      continue;
    }
    // Recorded before the order, so a failed order still takes its place.
    tried.push_back(coin);
    Outcome<std::string> bought = submit_order(ctx, keys.value(), "buy", pick.inst_id, kRotationBuySize, "market", "");
    lines.push_back(bought.ok() ? bought.value() : fill("{}: {}", {pick.inst_id, bought.error()}));
  }
  if (lines.empty()) return std::string("Rotate strongest: nothing qualified");
  return "Rotate strongest: " + joined(lines);
}

Outcome<std::string> force_exit_losers(AppContext& ctx, double threshold_pct) {
  Outcome<ApiKeys> keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();
  const EntryPrices entries = load_entry_prices(ctx);
  const TradeCounts seen = ctx.trade_counts.copy();
  Outcome<std::vector<Balance>> rows = fetch_balances(ctx, keys.value());
  if (!rows.ok()) return rows.failure();

  // The sign is ignored: -5 and 5 both mean a loss of at least 5%.
  const double limit = std::fabs(threshold_pct);
  std::vector<std::string> lines;
  int sold_count = 0;
  for (const Balance& row : rows.value()) {
    if (is_cash_row(row) || sold_on_paper(ctx, row)) continue;
    const std::string inst_id = row.ccy + "-USDT";
    const HoldingPrice priced = holding_price(ctx, inst_id, row);
    // A row without a usable price is skipped silently, with no line.
    if (!priced.usable) continue;
    const double price = *priced.price;

    // The average cost comes first; the stored entry price is used only when that cost is not
    // above 0, and 0 means no cost basis.
    double cost = row.avg_px;
    if (!(cost > 0)) {
      auto stored = entries.find(row.ccy);
      cost = stored == entries.end() ? 0 : stored->second;
    }
    // Cost 100 and price 94 with limit 5 give -6 <= -5, so the coin is sold. Without a cost basis,
    // a row is sold only when threshold_pct is exactly 0.
    const bool loser = cost > 0 ? (price - cost) / cost * 100 <= -limit : threshold_pct == 0;
    if (!loser) continue;

    Outcome<std::string> sold = sell_holding(ctx, keys.value(), row, seen);
    if (sold.ok()) {
      append_bot_log(ctx, fill("✅ ForceExit sold {}: {}", {inst_id, sold.value()}));
      set_entry_price_override(ctx, row.ccy, 0);
      note_sale(ctx, row, sold.value());
      lines.push_back(sold.value());
      ++sold_count;
    } else {
      append_bot_log(ctx, fill("❌ ForceExit FAILED {}: {}", {inst_id, sold.error()}));
      lines.push_back(fill("{}: {}", {inst_id, sold.error()}));
    }
  }
  if (sold_count > 0) return fill("Force-exited {} position(s): {}", {std::to_string(sold_count), joined(lines)});
  // Reached whenever nothing sold, even when failures were logged; their lines are then not
  // returned.
  return fill("No positions found below -{}% threshold", {format_fixed(limit, 1)});
}

}  // namespace korvex
