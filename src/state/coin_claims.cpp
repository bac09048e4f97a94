/*
 * Claims coins so that concurrent trading paths never sell or buy one coin at once, and counts
 * orders per coin so a path can tell whether its balance read is stale. A path takes a claim,
 * checks confirm_buy just before a buy's order, and releases the claim by destroying it. Sellers
 * check sold_since instead. confirm_buy holds the coins_in_trade lock while it copies
 * trade_counts, in the stated lock order.
 */
#include "state/coin_claims.hpp"

#include <algorithm>

namespace korvex {

namespace {

std::uint64_t buys_of(const TradeCounts& counts, const std::string& coin) {
  auto it = counts.find(coin);
  return it == counts.end() ? 0 : it->second.buys;
}

std::uint64_t sales_of(const TradeCounts& counts, const std::string& coin) {
  auto it = counts.find(coin);
  return it == counts.end() ? 0 : it->second.sales;
}

}  // namespace

CoinClaim::~CoinClaim() {
  // A moved-from claim has a null context and erases nothing.
  if (ctx_) ctx_->coins_in_trade.with([&](auto& coins) { coins.erase(coin_); });
}

std::optional<CoinClaim> CoinClaim::take(AppContext& ctx, const std::string& coin) {
  // try_emplace leaves an existing entry untouched and reports false, so a second claimant gets
  // nothing.
  if (!ctx.coins_in_trade.with([&](auto& coins) { return coins.try_emplace(coin).second; })) return std::nullopt;
  return CoinClaim(ctx, coin);
}

BuyVerdict CoinClaim::confirm_buy(const BuyBasis& basis, const std::vector<std::string>& own) {
  return ctx_->coins_in_trade.with([&](auto& claimed) {
    const TradeCounts now = ctx_->trade_counts.copy();
    if (buys_of(now, coin_) != buys_of(basis.seen, coin_)) return BuyVerdict::bought_elsewhere;
    // Coins the read did not see and this path did not try: new positions of others.
    auto opened_elsewhere = [&](const std::string& coin) {
      return coin != coin_ && basis.held.count(coin) == 0 && std::find(own.begin(), own.end(), coin) == own.end();
    };
    std::unordered_set<std::string> elsewhere;
    for (const auto& [coin, orders] : now) {
      if (orders.buys != buys_of(basis.seen, coin) && opened_elsewhere(coin)) elsewhere.insert(coin);
    }
    for (const auto& [coin, claim] : claimed) {
      if (claim.opens_position && opened_elsewhere(coin)) elsewhere.insert(coin);
    }
    // With max_open 3, two coins held, no own attempts and one other coin claimed with
    // opens_position, 2+0+1 reaches 3 and the buy is refused.
    if (basis.held.size() + own.size() + elsewhere.size() >= basis.max_open) return BuyVerdict::limit_reached;
    claimed[coin_].opens_position = true;
    return BuyVerdict::go;
  });
}

bool sold_since(AppContext& ctx, const TradeCounts& seen, const std::string& coin) {
  return ctx.trade_counts.with([&](const TradeCounts& now) { return sales_of(now, coin) != sales_of(seen, coin); });
}

void count_order(AppContext& ctx, const std::string& side, const std::string& coin) {
  if (side != "sell" && side != "buy") return;
  ctx.trade_counts.with([&](TradeCounts& counts) {
    CoinOrders& orders = counts[coin];
    ++(side == "sell" ? orders.sales : orders.buys);
  });
}

}  // namespace korvex
