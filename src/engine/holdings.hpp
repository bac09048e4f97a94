#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "exchange/balances.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"
#include "state/settings_store.hpp"

namespace korvex {

/// Whether a balance row holds the quote side itself ("USD" or "USDT", exactly), which
/// the whole-portfolio operations never sell.
bool is_cash_row(const Balance& row);

/// The price of a held coin: the last traded price when the exchange gives one, else
/// `eq_usd` / `avail` when both are above 0. `usable` is false when there is a price
/// but it is not a finite number above 0 (a ticker's "inf", "NaN" or "0"); `price` is
/// nothing when neither source gives one.
struct HoldingPrice {
  std::optional<double> price;
  bool usable = false;
};
HoldingPrice holding_price(AppContext& ctx, const std::string& inst_id, const Balance& row);

/// Why a sale or buy of a coin was passed over; the sale texts are whole failure texts.
inline constexpr const char* kCoinBusyReason = "another sale or buy of this coin is under way";
inline constexpr const char* kCoinBusySale = "Skipped: another sale or buy of this coin is under way";
inline constexpr const char* kSoldSinceRead = "Skipped: sold elsewhere since the balances were read";

/// A coin claimed in `coins_in_trade` for one sale or one buy, released when the claim
/// goes.
class CoinClaim {
 public:
  CoinClaim(CoinClaim&& other) noexcept : ctx_(other.ctx_), coin_(std::move(other.coin_)) { other.ctx_ = nullptr; }
  CoinClaim(const CoinClaim&) = delete;
  CoinClaim& operator=(const CoinClaim&) = delete;
  CoinClaim& operator=(CoinClaim&&) = delete;
  ~CoinClaim();

  /// Claims `coin`; nothing when another path holds it.
  static std::optional<CoinClaim> take(AppContext& ctx, const std::string& coin);

 private:
  CoinClaim(AppContext& ctx, std::string coin) : ctx_(&ctx), coin_(std::move(coin)) {}
  AppContext* ctx_;
  std::string coin_;
};

/// Every coin's count of whole sales (`sale_generations`) as it stands now. A path takes
/// it before it reads the balances, so that it can tell a holding sold since.
using SaleCounts = std::unordered_map<std::string, std::uint64_t>;
SaleCounts sale_counts(AppContext& ctx);

/// `sell_position` of the row's whole available amount, with the coin claimed for the
/// sale. Fails with `kCoinBusySale` when another sale or buy of the coin is under way,
/// and with `kSoldSinceRead` when a sale of it was counted after `seen` was taken (the
/// row is then stale), without any request.
Outcome<std::string> sell_holding(AppContext& ctx, const ApiKeys& keys, const Balance& row, const SaleCounts& seen);

/// The stored strategy settings when they are a text holding a JSON object; nothing for
/// any other value, text or absence.
std::optional<Json> strategy_object(SettingsStore& store);

/// The member `key` of `settings` when it is a finite JSON number (integer, fraction or
/// exponent); nothing otherwise.
std::optional<double> finite_number(const std::optional<Json>& settings, const char* key);

/// Whether a paper sale has already sold this row's holding: same coin, same amount and
/// same average cost as when it was sold, with no change of trading mode since.
bool sold_on_paper(AppContext& ctx, const Balance& row);

/// Remembers the holding of `row` when `sale_text` tells of a simulated sale.
void note_sale(AppContext& ctx, const Balance& row, const std::string& sale_text);

}  // namespace korvex
