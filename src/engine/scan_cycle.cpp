/*
 * Runs one buying pass. It reads the keys and the strategy settings, sizes the trade from the
 * balances, and stops when held positions already reach max_open. Otherwise it ranks the market
 * universe into candidates. It then buys either the AI's single pick or, without the AI engine,
 * from up to five top candidates that pass the score and change gates. Each buy claims its coin,
 * raises its amount to the exchange minimum and secures funding. Only then does confirm_buy
 * recheck the BuyBasis: the counts copied before the holdings read, the held coins, the limit and
 * this scan's tries. Outcomes go to the bot log, the strategy-gate and rejected-signal lists and
 * the audit trades.
 */
#include "engine/scan_cycle.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "ai/chat.hpp"
#include "common/text.hpp"
#include "engine/candidates.hpp"
#include "engine/holdings.hpp"
#include "engine/scan_settings.hpp"
#include "exchange/balances.hpp"
#include "exchange/funding.hpp"
#include "exchange/market_data.hpp"
#include "exchange/order_placer.hpp"
#include "platform/unicode.hpp"
#include "state/key_commands.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

// At most the first five ranked candidates are examined, even when slots remain.
constexpr std::size_t kFallbackWalk = 5;
// Only the top ten candidate lines go into the AI prompt.
constexpr std::size_t kAiPromptLines = 10;
constexpr std::int64_t kAiCooldownSeconds = 60;
constexpr const char* kEnginePrompt =
    "You are the autonomous Bot Engine. Based on these top market candidates, pick the SINGLE BEST coin to buy "
    "right now for a short-term breakout. Reply ONLY with the exact symbol (e.g. BTC-USDT). If none look good, "
    "reply NONE.";

// The same text result_text gives when there are no results.
std::string empty_result() { return fill("Analyzed signals: {}", {"no trades"}); }

std::string clock_text(AppContext& app) { return format_utc(app.clock.now(), "%H:%M:%S"); }

void push_line(Guarded<BoundedList<std::string>>& list, std::string line) {
  list.with([&](BoundedList<std::string>& entries) { entries.push(std::move(line)); });
}

// JSON has no NaN or infinity, so those values are stored as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Records an OPEN buy; `why_prefix` marks AI picks, and the fallback path passes "".
void record_audit_trade(AppContext& app, const Candidate& candidate, const char* why_prefix) {
  Json trade = Json::object();
  trade["chg"] = finite_or_null(candidate.chg);
  trade["score"] = finite_or_null(candidate.score);
  trade["side"] = "buy";
  trade["status"] = "OPEN";
  trade["symbol"] = candidate.inst_id;
  trade["time"] = clock_text(app);
  trade["why"] = fill("{}score={} chg={}%",
                      {why_prefix, format_fixed(candidate.score, 3), format_fixed(candidate.chg, 2)});
  app.audit_trades.with([&](BoundedList<Json>& list) { list.push(std::move(trade)); });
}

// The AI's answer as the bot log shows it. An answer of any length may come back, and the
// log keeps 200 lines that every later chat sends along as context: a long one is cut
// at a character boundary (no instrument id comes near the bound).
std::string shown_answer(const std::string& answer) {
  // A 70-byte answer is cut to at most 64 bytes and gets "…" appended.
  constexpr std::size_t kShownBytes = 64;
  if (answer.size() <= kShownBytes) return answer;
  return std::string(utf8_prefix(answer, kShownBytes)) + "…";
}

/// What one scan works with once the settings and the universe are in.
struct Scan {
  AppContext& app;
  const ApiKeys& keys;
  const ScanSettings& settings;
  double trade_size;
  // The number of held instruments at the start; at_limit adds this scan's results to it.
  std::size_t held_count;
  const std::vector<Candidate>& candidates;
  /// What the buys were decided on, checked again just before each order.
  const BuyBasis& basis;
  // One entry per attempted buy, including failed funding and failed orders; each takes a slot in
  // at_limit.
  std::vector<std::string> results;
  /// The coins of this scan's purchase attempts, one per result.
  std::vector<std::string> tried;

  std::string result_text() const {
    if (results.empty()) return empty_result();
    std::string joined;
    for (const std::string& r : results) {
      if (!joined.empty()) joined += "; ";
      joined += r;
    }
    return fill("Analyzed signals: {}", {joined});
  }

  // The USD amount to spend on `inst_id`: the trade size, raised to meet the exchange's
  // minimum order size at the last price.
  double buy_amount(const std::string& inst_id) {
    const InstrumentSpec limits = fetch_instrument_spec(app, inst_id);
    const double price = fetch_last_price(app, inst_id).value_or(0);
    // For price 2 and min_sz 10, the minimum is 20, so a trade size of 15 becomes 20 and is
    // logged. An unknown price gives a minimum of 0, which keeps the trade size.
    const double minimum = price > 0 ? price * limits.min_sz : 0;
    const double need = minimum > trade_size ? minimum : trade_size;
    if (need > trade_size) {
      append_bot_log(app, fill("ℹ️ Adjusted buy size for {} to ${} to meet OKX minSz ({})",
                               {inst_id, format_fixed(need, 2), format_plain(limits.min_sz)}));
    }
    return need;
  }

  Outcome<std::string> buy(const std::string& inst_id, double need) {
    // The amount is sent with two decimals.
    return submit_order(app, keys, "buy", inst_id, format_fixed(need, 2), "market", "");
  }

  // With max_open 3 and 1 held, two results reach the limit.
  bool at_limit() const { return results.size() + held_count >= settings.max_open; }

  // Adds a purchase attempt's result.
  void attempted(const std::string& inst_id, std::string result) {
    results.push_back(std::move(result));
    tried.push_back(coin_of_inst_id(inst_id));
  }

  void run_fallback() {
    for (std::size_t i = 0; i < candidates.size() && i < kFallbackWalk; ++i) {
      if (at_limit()) break;
      const Candidate& c = candidates[i];
      // Do-not-trade coins are skipped without any log line.
      if (is_do_not_trade(app, coin_of_inst_id(c.inst_id))) continue;

      const std::string score = format_fixed(c.score, 3);
      const std::string chg = format_fixed(c.chg, 2);
      // Both gates must pass. A candidate whose score passes but whose change lies in (0, 0.5] is
      // dropped without a rejection line.
      if (c.score > settings.min_signal_score && c.chg > 0.5) {
        append_bot_log(app, fill("⚡ SIGNAL: {} chg={}% vol={} score={}", {c.inst_id, chg, format_fixed(c.vol, 0), score}));
        push_line(app.strategy_gates, fill("[{}] PASS {} score={} chg={}%", {clock_text(app), c.inst_id, score, chg}));
        std::optional<CoinClaim> claim = CoinClaim::take(app, coin_of_inst_id(c.inst_id));
        // A busy coin is skipped without a result, so it takes no slot.
        if (!claim) {
          append_bot_log(app, fill("⏭️ SKIP {}: {}", {c.inst_id, kCoinBusyReason}));
          continue;
        }
        const double need = buy_amount(c.inst_id);
        if (Status funded = ensure_funding(app, keys, settings.funding_sources, need); !funded.ok()) {
          append_bot_log(app, fill("❌ CANCELLED {}: {}", {c.inst_id, funded.error()}));
          attempted(c.inst_id, fill("❌ {}: {}", {c.inst_id, funded.error()}));
          push_line(app.rejected_signals, fill("[{}] NO FUNDS {} - {}", {clock_text(app), c.inst_id, funded.error()}));
          continue;
        }
        // Checked after funding, so a buy made elsewhere while funds moved is still caught.
        const BuyVerdict verdict = claim->confirm_buy(basis, tried);
        if (verdict == BuyVerdict::bought_elsewhere) {
          append_bot_log(app, fill("⏭️ SKIP {}: {}", {c.inst_id, kBoughtSinceReason}));
          // Adds no result, so the next candidate can take the slot.
          continue;
        }
        if (verdict == BuyVerdict::limit_reached) {
          // Every later candidate would meet the same limit.
          append_bot_log(app, fill("⏭️ SKIP {}: {}", {c.inst_id, kLimitReachedReason}));
          break;
        }
        Outcome<std::string> order = buy(c.inst_id, need);
        if (!order.ok()) {
          // A failed order still counts as an attempt and uses a slot.
          attempted(c.inst_id, fill("❌ {}: {}", {c.inst_id, order.error()}));
          push_line(app.rejected_signals, fill("[{}] FAIL {} - {}", {clock_text(app), c.inst_id, order.error()}));
          continue;
        }
        attempted(c.inst_id, fill("✅ {}", {order.value()}));
        record_audit_trade(app, c, "");
      } else if (c.score <= settings.min_signal_score || c.chg <= 0) {
        push_line(app.rejected_signals,
                  fill("[{}] SKIP {} score={} < {}",
                       {clock_text(app), c.inst_id, score, format_fixed(settings.min_signal_score, 3)}));
      }
    }
  }

  // Runs under the `last_ai_scan` lock, so AI picks of different threads follow one
  // another and the cooldown holds across them.
  std::string run_ai(std::int64_t& last_ai_scan) {
    const std::int64_t now = app.clock.unix_seconds();
    // With last 100 and now 130, the answer reports 30s left.
    if (now - last_ai_scan < kAiCooldownSeconds) {
      return fill("AI scan on cooldown ({}s left)...", {std::to_string(last_ai_scan + kAiCooldownSeconds - now)});
    }
    // Stamped before the prompt is sent, so a failed chat or a NONE answer also starts the
    // cooldown.
    last_ai_scan = now;

    const std::vector<std::string> lines = format_candidate_lines(candidates, kAiPromptLines);
    if (lines.empty()) {
      append_bot_log(app, "AI Engine: No valid candidates found.");
      return "No candidates";
    }
    std::string prompt = std::string(kEnginePrompt) + "\nCandidates:";
    for (const std::string& line : lines) prompt += "\n" + line;

    append_bot_log(app, "🤖 AI Engine: Analyzing market candidates...");
    Outcome<std::string> reply = chat_ai(app, prompt);
    if (!reply.ok()) {
      append_bot_log(app, fill("🤖 AI Engine Error: {}", {reply.error()}));
      return empty_result();
    }
    // Trimmed and upper-cased, so " btc-usdt\n" matches "BTC-USDT".
    const std::string answer = to_upper_unicode(trim_unicode_white_space(reply.value()));
    if (answer == "NONE") {
      append_bot_log(app, "🤖 AI Engine: Decided not to trade. Market looks weak.");
      return empty_result();
    }
    if (is_do_not_trade(app, coin_of_inst_id(answer))) {
      append_bot_log(app, fill("🤖 AI Engine: Skipped {} — on Do-Not-Trade list.", {answer}));
      return empty_result();
    }
    // The answer must be one of the ranked candidates; any other symbol is refused.
    const Candidate* pick = find_candidate(candidates, answer);
    if (!pick) {
      append_bot_log(app, fill("🤖 AI Engine: Returned invalid symbol '{}'", {shown_answer(answer)}));
      return empty_result();
    }

    std::optional<CoinClaim> claim = CoinClaim::take(app, coin_of_inst_id(answer));
    if (!claim) {
      append_bot_log(app, fill("🤖 AI Engine: Skipped {} — {}.", {answer, kCoinBusyReason}));
      return empty_result();
    }
    const double need = buy_amount(answer);
    if (Status funded = ensure_funding(app, keys, settings.funding_sources, need); !funded.ok()) {
      append_bot_log(app, fill("🤖 AI Engine: Cancelled Buy {} - {}", {answer, funded.error()}));
      return empty_result();
    }
    if (const BuyVerdict verdict = claim->confirm_buy(basis, tried); verdict != BuyVerdict::go) {
      const char* why = verdict == BuyVerdict::bought_elsewhere ? kBoughtSinceReason : kLimitReachedReason;
      append_bot_log(app, fill("🤖 AI Engine: Skipped {} — {}.", {answer, why}));
      return empty_result();
    }
    append_bot_log(app, fill("🤖 AI Engine: Executing Buy ${} of {}", {format_fixed(need, 2), answer}));
    Outcome<std::string> order = buy(answer, need);
    if (order.ok()) {
      // The AI path makes at most one buy per scan.
      results.push_back(fill("✅ {}", {order.value()}));
      record_audit_trade(app, *pick, "AI selected: ");
    } else {
      results.push_back(fill("❌ {}: {}", {answer, order.error()}));
    }
    return result_text();
  }
};

// A failed read gives no rows. It is called twice in run_scan_cycle, so the trade size and the
// held count come from separate reads.
std::vector<Balance> balance_rows(AppContext& app, const ApiKeys& keys) {
  Outcome<std::vector<Balance>> rows = fetch_balances(app, keys);
  return rows.ok() ? std::move(rows).value() : std::vector<Balance>();
}

}  // namespace

Outcome<std::string> run_scan_cycle(AppContext& app) {
  Outcome<SettingsStore*> store = app.open_settings();
  if (!store.ok()) return store.failure();
  KeyRecord record = read_key_record(*store.value());
  // A missing record and one of the wrong form give the same message.
  if (record.state == KeyRecord::State::missing || record.state == KeyRecord::State::wrong_form) {
    return fail("No API keys configured. Add keys in Settings.");
  }
  if (record.state == KeyRecord::State::unparsable) return fail(record.message);
  const ApiKeys& keys = record.keys;

  const ScanSettings settings = read_scan_settings(store.value()->get("strategy_settings"));
  const double trade_size = size_trade(app, settings, balance_rows(app, keys));

  // The counts are copied before the second balance read, so trades counted after it are seen by
  // confirm_buy.
  BuyBasis basis{app.trade_counts.copy(), {}, settings.max_open};
  const std::vector<std::string> held = held_instrument_ids(balance_rows(app, keys));
  for (const std::string& inst_id : held) basis.held.insert(coin_of_inst_id(inst_id));
  // Returns without reading the universe once the held positions fill max_open.
  if (held.size() >= settings.max_open) {
    const std::string count = std::to_string(held.size());
    const std::string limit = std::to_string(settings.max_open);
    append_bot_log(app, fill("Max positions reached ({}/{}). Skipping scan.", {count, limit}));
    return fill("Max positions ({}/{}) - holding.", {count, limit});
  }

  Outcome<std::string> universe = get_universe(app);
  if (!universe.ok()) return universe.failure();
  Outcome<std::optional<std::vector<Candidate>>> ranked = rank_universe(universe.value(), held);
  if (!ranked.ok()) return ranked.failure();
  // No ranked candidates gives the plain "no trades" result.
  if (!ranked->has_value()) return empty_result();

  Scan scan{app, keys, settings, trade_size, held.size(), **ranked, basis, {}, {}};
  if (settings.uses_ai_engine()) {
    // The AI path holds the last_ai_scan lock for the whole pick, including the order.
    return app.last_ai_scan.with([&](std::int64_t& last) { return scan.run_ai(last); });
  }
  scan.run_fallback();
  return scan.result_text();
}

}  // namespace korvex
