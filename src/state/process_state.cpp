#include "state/process_state.hpp"

#include <string_view>

#include "common/text.hpp"

namespace korvex {

void append_bot_log(AppContext& ctx, std::string text) {
  // Every caller's text is bounded here: the log is copied whole by every reader and sent
  // along with every AI chat, so one oversized line costs each of them.
  constexpr std::size_t kTimeBytes = 11;  // "[HH:MM:SS] "
  constexpr std::string_view kCutMark = "…";
  if (kTimeBytes + text.size() > kBotLogLineBytes) {
    text.resize(utf8_prefix(text, kBotLogLineBytes - kTimeBytes - kCutMark.size()).size());
    text.append(kCutMark);
  }
  ctx.bot_log.with([&](BoundedList<std::string>& log) {
    std::string time = format_utc(ctx.clock.now(), "%H:%M:%S");
    std::string line;
    line.reserve(time.size() + 3 + text.size());
    line.append(1, '[').append(time).append("] ").append(text);
    log.push(std::move(line));
  });
}

namespace {

template <class T>
std::vector<T> snapshot_of(Guarded<BoundedList<T>>& list) {
  return list.with([](const BoundedList<T>& l) { return l.snapshot(); });
}

}  // namespace

Outcome<std::vector<std::string>> get_bot_log(AppContext& ctx) { return snapshot_of(ctx.bot_log); }

Outcome<std::string> get_recent_trades(AppContext& ctx) {
  return to_json_text(Json(snapshot_of(ctx.recent_orders)));
}

Outcome<Json> get_audit_trades(AppContext& ctx) { return Json(snapshot_of(ctx.audit_trades)); }

Outcome<std::vector<std::string>> get_rejected_signals(AppContext& ctx) {
  return snapshot_of(ctx.rejected_signals);
}

Outcome<std::vector<std::string>> get_strategy_gates(AppContext& ctx) {
  return snapshot_of(ctx.strategy_gates);
}

std::string current_mode(AppContext& ctx) { return ctx.trading_mode.copy(); }

Outcome<std::string> get_current_mode(AppContext& ctx) { return current_mode(ctx); }

Outcome<std::string> switch_mode(AppContext& ctx, const std::string& mode) {
  if (mode != "live" && mode != "paper" && mode != "disabled") {
    return fail("Mode must be live|paper|disabled");
  }
  const bool changed = ctx.trading_mode.with([&](std::string& current) {
    const bool differs = current != mode;
    current = mode;
    return differs;
  });
  // Paper sales only simulated the account; in another mode the holdings are real again.
  if (changed) ctx.paper_sold.with([](auto& sold) { sold.clear(); });
  return fill("Mode switched to {}", {mode});
}

}  // namespace korvex
