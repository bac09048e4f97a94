#include "engine/candidates.hpp"

#include <cmath>

#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "engine/ranking.hpp"
#include "exchange/exchange_number.hpp"

namespace korvex {

namespace {

constexpr double kMinLastPrice = 0.00001;
constexpr double kMinVolume = 50000;

}  // namespace

std::optional<Candidate> score_scan_candidate(const Json& row, const std::vector<std::string>& held) {
  if (!row.is_object()) return std::nullopt;
  auto id = row.find("instId");
  if (id == row.end() || !id->is_string()) return std::nullopt;
  const std::string& inst_id = id->get_ref<const std::string&>();
  if (!inst_id.ends_with("-USDT")) return std::nullopt;
  for (const std::string& h : held) {
    if (h == inst_id) return std::nullopt;
  }

  const double last = exchange_number(row, "last").value_or(0);
  const double open = exchange_number(row, "open24h").value_or(0);
  const double vol = exchange_number(row, "vol24h").value_or(0);
  // Written as "below the floor" so that a NaN passes, as it always has.
  if (last < kMinLastPrice || vol < kMinVolume) return std::nullopt;

  const double chg = open > 0 ? (last - open) / open * 100 : 0;
  return Candidate{inst_id, std::log10(vol) * 0.125 + chg / 5.0, chg, vol};
}

void rank_candidates(std::vector<Candidate>& candidates) {
  rank_highest_first(candidates, [](const Candidate& c) { return c.score; });
}

Outcome<std::optional<std::vector<Candidate>>> rank_universe(std::string_view universe_text,
                                                             const std::vector<std::string>& held) {
  Outcome<Json> universe = parse_json_text(universe_text);
  if (!universe.ok()) return universe.failure();
  const Json& value = universe.value();
  if (!value.is_object()) return std::optional<std::vector<Candidate>>();
  auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return std::optional<std::vector<Candidate>>();

  std::vector<Candidate> candidates;
  candidates.reserve(data->size());
  for (const Json& row : *data) {
    if (std::optional<Candidate> candidate = score_scan_candidate(row, held)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  rank_candidates(candidates);
  return std::optional<std::vector<Candidate>>(std::move(candidates));
}

const Candidate* find_candidate(const std::vector<Candidate>& candidates, std::string_view inst_id) {
  for (const Candidate& candidate : candidates) {
    if (candidate.inst_id == inst_id) return &candidate;
  }
  return nullptr;
}

std::vector<std::string> format_candidate_lines(const std::vector<Candidate>& candidates, std::size_t limit) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) {
    const Candidate& c = candidates[i];
    lines.push_back(fill("{}: chg={}%, vol={}, score={}",
                         {c.inst_id, format_fixed(c.chg, 2), format_fixed(c.vol, 0), format_fixed(c.score, 2)}));
  }
  return lines;
}

}  // namespace korvex
