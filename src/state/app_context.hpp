#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/background_threads.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"
#include "common/instruments.hpp"
#include "state/settings_store.hpp"

namespace korvex {

/// Outside addresses. The product has them fixed at build time; the testing program
/// may take them from the environment.
struct Endpoints {
  std::string us = "https://us.okx.com";
  std::string global = "https://www.okx.com";
  std::string ai = "https://openrouter.ai";
  std::string probe = "https://www.google.com/";
  /// Empty: nothing is published. Only the product's entry names the tunnel service, so
  /// that no context made elsewhere (a test's) can start `ssh` toward the internet.
  std::string tunnel_host;
  int web_port = 8321;
};

inline constexpr const char* kSettingsFileName = "credentials.json";
inline constexpr const char* kAppIdentifier = "com.korvex.pro";
/// The most fill-price status polls under way at once: the buys of one scan (its default
/// position limit) each poll on time even when every status answer takes long.
inline constexpr std::size_t kFillWatcherThreads = 8;

/// What a paper sale left of a holding: the balance row's amount and average cost as
/// they stood. The simulated sale does not change the account, so the same row would be
/// sold again on every pass.
struct PaperSoldHolding {
  double avail = 0;
  double avg_px = 0;
};

/// A named agent strategy, kept in memory only. The flag and the rules are stored and
/// given back, never interpreted.
struct AgentStrategy {
  std::string id;
  std::string name;
  bool enabled = false;
  Json rules;
};

/// A coin claimed for a sale or a buy. A buy that has passed its open-position check
/// counts toward `maxOpen` for every other buyer until its claim ends.
struct ClaimedCoin {
  bool opens_position = false;
};

/// Per coin, how many sell and buy orders were accepted or may have been (their outcome
/// is unknown), by any path.
struct CoinOrders {
  std::uint64_t sales = 0;
  std::uint64_t buys = 0;
};
using TradeCounts = std::unordered_map<std::string, CoinOrders>;

/// Everything process-wide, handed explicitly to every body. Tests make one per case.
/// Each value has its own lock. Lock order, whenever two are held: `recent_orders`,
/// then `sale_generations`, then the settings store, then `bot_log`; `full_lock_set`,
/// then `trail_lock_set`, then `peak_prices`, then `trade_counts`; `coins_in_trade`, then
/// `trade_counts`; `bot_log` and `session_pnl` are always innermost.
struct AppContext {
  AppContext() = default;
  /// A context whose settings live in `config_dir` (empty: the folder is unknown).
  explicit AppContext(std::filesystem::path config_dir_) : config_dir(std::move(config_dir_)) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  Clock clock;
  Endpoints endpoints;
  /// The per-user folder holding the settings file; empty when it cannot be determined.
  std::filesystem::path config_dir;
  /// Every outside request's time limit is multiplied by this; tests shrink it so that
  /// a reply held past the limit does not cost seconds. The product keeps 1.
  double time_limit_scale = 1.0;

  std::atomic<bool> bot_running{false};
  /// The coins that a sale or an engine's buy is under way for. Scans, exit passes, the
  /// whole-portfolio operations and order commands run side by side; a path that finds
  /// its coin here passes it over instead of waiting, so that no two of them sell or buy
  /// one coin at once. Taken inside `last_ai_scan` for the AI engine's buy.
  Guarded<std::unordered_map<std::string, ClaimedCoin>> coins_in_trade;
  /// Kept by the order placer. A path copies it before it reads the balances and, with
  /// its coin claimed, tells from it whether the rows it read still stand.
  Guarded<TradeCounts> trade_counts;
  Guarded<std::string> trading_mode{"live"};
  Guarded<BoundedList<std::string>> bot_log{BoundedList<std::string>(200)};
  Guarded<BoundedList<Json>> recent_orders{BoundedList<Json>(200)};
  Guarded<BoundedList<Json>> audit_trades{BoundedList<Json>(200)};
  Guarded<BoundedList<std::string>> strategy_gates{BoundedList<std::string>(100)};
  Guarded<BoundedList<std::string>> rejected_signals{BoundedList<std::string>(100)};
  Guarded<std::unordered_map<std::string, double>> peak_prices;
  Guarded<std::unordered_map<std::string, InstrumentSpec>> instrument_cache;
  Guarded<double> session_pnl{0.0};
  Guarded<std::uint32_t> win_count{0};
  Guarded<std::uint32_t> loss_count{0};
  Guarded<std::int64_t> last_ai_scan{0};
  Guarded<std::unordered_set<std::string>> do_not_trade;
  Guarded<std::unordered_set<std::string>> full_lock_set;
  Guarded<std::unordered_set<std::string>> trail_lock_set;
  /// When the bot log last told of a refused balance call (Unix seconds), so that a
  /// polling page does not flood it.
  Guarded<std::int64_t> balance_error_logged_at{INT64_MIN};

  /// Every fixed pause of the exchange client (1.5 s between fill polls, 0.5 s after a
  /// funding conversion, 0.3 s after a cancellation) is multiplied by this; tests
  /// shrink it. The product keeps 1.
  double pause_scale = 1.0;
  /// Per coin, how many accepted sales have cleared its entry price. A fill-price watcher
  /// that sees the count move while it polled leaves the price alone. Held around the
  /// entry-price write: after `recent_orders`, before the settings store.
  Guarded<std::unordered_map<std::string, std::uint64_t>> sale_generations;
  /// The fill-price watchers, polling on at most `kFillWatcherThreads` threads. The
  /// context's end drops the watches waiting for their next poll and waits for the polls
  /// under way, so that none outlives the state it writes to.
  TimedSteps watchers{kFillWatcherThreads};

  /// Whether a trading loop thread is alive. Its lock makes the start's test and the
  /// loop's decision to end one step each; `bot_running` is set and tested under it
  /// there. Taken before `bot_log`.
  Guarded<bool> bot_loop_alive{false};
  /// The trading loop thread (at most one). The context's end cuts its pause short and
  /// waits for it, before the fill watchers that its buys may start.
  BackgroundThreads bot_loop;
  /// Per coin, the holding that a paper sale of exit management, the panic sell or the
  /// force-exit has sold. Such a holding is left alone until its row differs or the
  /// trading mode changes. Taken alone.
  Guarded<std::unordered_map<std::string, PaperSoldHolding>> paper_sold;
  /// The agent strategies in the order first saved, ids unique. Saving and deleting log
  /// while they hold it, so it comes before `bot_log`.
  Guarded<std::vector<AgentStrategy>> agent_strategies;

  ~AppContext() {
    bot_loop.stop_and_wait();
    watchers.stop_and_wait();
  }

  /// The process's one copy of the settings file, read at the first opening.
  Outcome<SettingsStore*> open_settings();

 private:
  std::once_flag store_once_;
  std::unique_ptr<SettingsStore> store_;
};

/// The default per-user settings folder: $XDG_CONFIG_HOME (else ~/.config) followed by
/// the application identifier; empty when neither can be found.
std::filesystem::path default_config_dir();

}  // namespace korvex
