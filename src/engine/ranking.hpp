#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvex {

/// Whether score `a` ranks ahead of score `b`: the greater number first, every number
/// (-inf included) ahead of NaN, and NaNs equal to one another. Unlike a bare `>`, which
/// makes NaN "equal" to everything and so breaks the transitivity std::stable_sort
/// relies on, this is a strict weak ordering over all doubles.
inline bool ranks_ahead(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

/// Sorts `entries` by `score_of(entry)` (a double), highest first and stable: an entry
/// moves ahead of another only when its score is strictly greater, equal scores keep
/// their order, and an entry whose score is not a number never moves ahead of any.
template <class T, class ScoreOf>
void rank_highest_first(std::vector<T>& entries, ScoreOf score_of) {
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const T& a, const T& b) { return ranks_ahead(score_of(a), score_of(b)); });
}

}  // namespace korvex
