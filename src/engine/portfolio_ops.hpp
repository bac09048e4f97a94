#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// One market row as the rotation ranks it.
struct RotationScore {
  std::string inst_id;
  /// |chg| + ln(vol24h) / 1000000: the move dominates, the volume only separates near
  /// ties. A volume of 0 gives minus infinity.
  double score = 0;
  /// The 24-hour change in percent, with its sign.
  double chg = 0;
};

/// Sells every coin holding at market, one after another in balance order, and answers
/// "Panic sell executed: {}" with one line per sale ("{instId}: {failure}" for a failed
/// one), or "No open positions to sell". Fails with the store's text, "No API keys
/// found", "Invalid API keys format", the key reader's message or the balance call's
/// failure. A coin that another path is selling or buying, or has sold since the balances
/// were read, gets its "Skipped: ..." line instead of a sale. Takes no lock across the
/// walk, so it never waits for a trading loop pass.
Outcome<std::string> panic_sell(AppContext& ctx);

/// Reads the universe and the keys, then sells everything as `panic_sell` does, pauses
/// a second and buys 5 USDT at market of each rising coin among the `maxOpen` (default
/// 5) rows of largest move: "Rotate strongest: {}" or "Rotate strongest: nothing
/// qualified". When the universe or the keys cannot be read nothing is sold: the
/// failure is the universe call's, the parser's, the store's, "No API keys", "Bad keys
/// format" or the key reader's. A coin being sold or bought elsewhere is not bought
/// (its line tells so), nor one bought elsewhere since its sale read the balances, nor
/// one whose sale it passed over for another path (the line repeats why); those
/// holdings, and the coins bought elsewhere since, take places from the `maxOpen` buys.
/// Takes no lock across the operation.
Outcome<std::string> rotate_strongest(AppContext& ctx);

/// A market row that names a "-USDT" instrument and carries a readable "vol24h" text;
/// nothing for any other row.
std::optional<RotationScore> score_rotation_candidate(const Json& row);

/// Stable, highest score first. A score that is not a number ranks below every number
/// (minus infinity included), so it never moves ahead of another record.
void rank_rotation_scores(std::vector<RotationScore>& scores);

/// Sells at market every coin holding whose loss against its cost basis (average cost,
/// else the stored entry price) is at least |threshold_pct| percent; a threshold of 0
/// also sells holdings without a cost basis. Answers "Force-exited {} position(s): {}"
/// or "No positions found below -{:.1}% threshold" (the threshold's absolute value).
/// Fails as `panic_sell` does; passes over coins being sold or bought elsewhere as
/// `panic_sell` does. Takes no lock across the walk.
Outcome<std::string> force_exit_losers(AppContext& ctx, double threshold_pct);

}  // namespace korvex
