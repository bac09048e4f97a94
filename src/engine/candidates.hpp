#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// One instrument of the market universe that a scan may buy.
struct Candidate {
  std::string inst_id;
  /// log10(vol) x 0.125 + chg / 5.
  double score = 0;
  /// Change over 24 hours in percent; 0 when the opening price is not above 0.
  double chg = 0;
  /// The row's 24-hour volume as the exchange gives it.
  double vol = 0;
};

/// The candidate of one ticker row: an object whose `instId` text ends in "-USDT", is
/// not among `held`, and whose `last` (not below 0.00001) and `vol24h` (not below
/// 50000) pass their floors; `last`, `open24h` and `vol24h` are read from decimal texts,
/// anything else reading as 0. Nothing for any other row.
std::optional<Candidate> score_scan_candidate(const Json& row, const std::vector<std::string>& held);

/// The universe's candidates ranked highest score first (stable; NaN never ahead).
/// Fails with the decoder's text when `universe_text` is not JSON; answers nothing when
/// it holds no "data" array.
Outcome<std::optional<std::vector<Candidate>>> rank_universe(std::string_view universe_text,
                                                             const std::vector<std::string>& held);

/// Sorts candidates by score, highest first, by the rules of `rank_highest_first`.
void rank_candidates(std::vector<Candidate>& candidates);

/// The first candidate whose `inst_id` equals `inst_id` byte for byte, or nullptr.
const Candidate* find_candidate(const std::vector<Candidate>& candidates, std::string_view inst_id);

/// "{inst_id}: chg={:.2}%, vol={:.0}, score={:.2}" for the first `limit` candidates.
std::vector<std::string> format_candidate_lines(const std::vector<Candidate>& candidates, std::size_t limit);

}  // namespace korvex
