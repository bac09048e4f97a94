#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "state/app_context.hpp"

namespace korvex {

/// Why a sale or buy of a coin was passed over; the sale texts are whole failure texts.
inline constexpr const char* kCoinBusyReason = "another sale or buy of this coin is under way";
inline constexpr const char* kCoinBusySale = "Skipped: another sale or buy of this coin is under way";
inline constexpr const char* kSoldSinceRead = "Skipped: sold elsewhere since the balances were read";
inline constexpr const char* kBoughtSinceReason = "bought elsewhere since the balances were read";
inline constexpr const char* kLimitReachedReason = "open-position limit reached by another scan";

/// What a buy was decided on: the trade counts copied before the balance read, the coins
/// that read found held, and the open-position limit.
struct BuyBasis {
  TradeCounts seen;
  std::unordered_set<std::string> held;
  std::size_t max_open = 0;
};

enum class BuyVerdict { go, bought_elsewhere, limit_reached };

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

  /// Just before a buy's order: whether its decision still holds. `bought_elsewhere` when
  /// a buy of the coin was counted since `basis.seen`; `limit_reached` when the coins held
  /// at the read, this path's own attempts (`own`, one coin each) and the other coins
  /// bought since or being bought by a buy that passed this check reach
  /// `basis.max_open`. On `go` the buy counts toward every other buyer's limit until the
  /// claim ends. One step for all buyers, so that of two buys that would pass the limit
  /// together only the first goes.
  BuyVerdict confirm_buy(const BuyBasis& basis, const std::vector<std::string>& own);

 private:
  CoinClaim(AppContext& ctx, std::string coin) : ctx_(&ctx), coin_(std::move(coin)) {}
  AppContext* ctx_;
  std::string coin_;
};

/// Whether a sell order of `coin` was counted after `seen` was copied: rows read after
/// that copy may no longer stand.
bool sold_since(AppContext& ctx, const TradeCounts& seen, const std::string& coin);

/// Counts a sell or buy order of `coin` (sides other than "sell" and "buy" are not
/// counted). The order placer calls it for every order that was accepted or may have
/// been.
void count_order(AppContext& ctx, const std::string& side, const std::string& coin);

}  // namespace korvex
