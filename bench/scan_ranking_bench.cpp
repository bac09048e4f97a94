#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "common/json.hpp"
#include "engine/candidates.hpp"

namespace korvex {
namespace {

// A universe of 300 spot tickers as the exchange writes them: mostly USDT pairs, some
// quoted in other coins, some below the volume floor, prices and volumes spread widely.
std::string universe_text() {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> price(0.001, 70000), change(-0.2, 0.2), volume(1e3, 1e9);
  Json rows = Json::array();
  for (int i = 0; i < 300; ++i) {
    const double last = price(random);
    const std::string quote = i % 10 == 9 ? "-USDC" : "-USDT";
    rows.push_back(Json{{"instType", "SPOT"},
                        {"instId", "C" + std::to_string(i) + quote},
                        {"last", std::to_string(last)},
                        {"open24h", std::to_string(last / (1 + change(random)))},
                        {"vol24h", std::to_string(volume(random))},
                        {"ts", "1714550950123"}});
  }
  return to_json_text(Json{{"code", "0"}, {"msg", ""}, {"data", rows}});
}

const std::vector<std::string> kHeld{"C3-USDT", "C40-USDT", "C200-USDT"};

// What one scan does with the universe's reply: decode, filter, score and rank.
void BM_RankUniverseText(benchmark::State& state) {
  const std::string text = universe_text();
  for (auto _ : state) {
    auto ranked = rank_universe(text, kHeld);
    benchmark::DoNotOptimize(ranked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RankUniverseText);

// Scoring and ranking alone, on rows already decoded.
void BM_ScoreAndRankRows(benchmark::State& state) {
  const Json rows = Json::parse(universe_text())["data"];
  for (auto _ : state) {
    std::vector<Candidate> candidates;
    candidates.reserve(rows.size());
    for (const Json& row : rows) {
      if (auto candidate = score_scan_candidate(row, kHeld)) candidates.push_back(std::move(*candidate));
    }
    rank_candidates(candidates);
    benchmark::DoNotOptimize(candidates.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScoreAndRankRows);

}  // namespace
}  // namespace korvex
