#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"
#include "exchange/instrument_spec.hpp"
#include "state/settings_store.hpp"

namespace korvex {

/// Outside addresses. The product has them fixed at build time; the testing program
/// may take them from the environment.
struct Endpoints {
  std::string us = "https://us.okx.com";
  std::string global = "https://www.okx.com";
  std::string ai = "https://openrouter.ai";
  std::string probe = "https://www.google.com/";
  std::string tunnel_host = "localhost.run";
  int web_port = 8321;
};

inline constexpr const char* kSettingsFileName = "credentials.json";
inline constexpr const char* kAppIdentifier = "com.korvex.pro";

/// Everything process-wide, handed explicitly to every body. Tests make one per case.
/// Each value has its own lock. Lock order, whenever two are held: `recent_orders`,
/// then the settings store, then `bot_log`; `full_lock_set`, then `trail_lock_set`,
/// then `peak_prices`; `bot_log` and `session_pnl` are always innermost.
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

  std::atomic<bool> bot_running{false};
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
