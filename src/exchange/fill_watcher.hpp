#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// What a fill-price watcher is handed at its start; it owns all of it.
struct FillWatch {
  ApiKeys keys;
  std::string inst_id;
  std::string ord_id;
  std::string ord_type;
  /// The limit price; the empty text for market orders.
  std::string px;
  /// The key of the entry price, `coin_of_inst_id(inst_id)`.
  std::string coin;
  /// The coin's sale count when the buy recorded its entry price.
  std::uint64_t sale_generation = 0;
};

/// Replaces a live buy's entry price with the exchange's average fill price: up to six
/// status polls, each after a pause of 1.5 s, then the fallback (the limit price of a
/// limit order, the last traded price of any other). Failed polls are silent. Nothing
/// is written when the coin was sold since the buy, or when the context is ending.
/// Runs on the calling thread.
void watch_fill_price(AppContext& ctx, FillWatch watch);

/// Starts the same watch on the context's watcher threads (`ctx.watchers`), which run
/// the polls of every watch, those due together side by side; nobody waits for it
/// except the context's end.
void start_fill_watcher(AppContext& ctx, FillWatch watch);

/// The average fill price of an order status reply: "code" the text "0", a first "data"
/// object whose "avgPx" text reads as a number above 0.
std::optional<double> fill_price_of(const Json& reply);

// Sale generations: the entry-price writes of buys, sales and watchers go through these,
// each as one step under `ctx.sale_generations`, so that a watcher cannot slip an old
// buy's price in after a sale has cleared it.

/// Records a buy's entry price and bot-purchased mark, in one save, when the price is
/// above 0 (`set_entry_price_override`); answers the coin's sale count that the buy's
/// watcher must still find.
std::uint64_t record_buy_entry_price(AppContext& ctx, const std::string& coin, double price);

/// Clears a sold coin's entry price (logged even when it had none) and its bot-purchased
/// mark in one save, and counts the sale.
void clear_entry_price_after_sale(AppContext& ctx, const std::string& coin);

/// Writes `price` as the coin's entry price unless a sale was counted since
/// `generation`; answers whether it wrote.
bool set_entry_price_unless_sold(AppContext& ctx, const std::string& coin, double price, std::uint64_t generation);

}  // namespace korvex
