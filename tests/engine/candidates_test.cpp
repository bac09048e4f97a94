/*
 * Tests for picking and ranking scan candidates. score_scan_candidate turns one ticker row into a
 * Candidate, or into nothing when the row fails a filter. rank_candidates orders candidates in
 * place through the ranks_ahead comparison, and rank_universe does the same for a whole exchange
 * reply given as text. format_candidate_lines turns ranked candidates into prompt text, and
 * find_candidate looks one up by its id. The expected scores in these cases fit 0.125 ×
 * log10(vol24h) plus the percent change divided by 5.
 */
#include "engine/candidates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "engine/ranking.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

// Builds a ticker row for the cases. Any argument given as null leaves its key out of the row, and
// every other value keeps its JSON type, so a case can send a number where the exchange sends
// text.
Json tick(Json inst_id, Json last, Json open24h, Json vol24h) {
  Json row = Json::object();
  // Each field name is paired with a pointer to its argument. A null argument is skipped, so the
  // key is absent rather than holding JSON null.
  for (auto [name, value] : {std::pair{"instId", &inst_id}, {"last", &last}, {"open24h", &open24h}, {"vol24h", &vol24h}}) {
    if (!value->is_null()) row[name] = *value;
  }
  return row;
}

TEST(ScanCandidate, FiltersAndScoresOneTickerRow) {
  // Volume term for a volume of 100000: log10 gives 5, and 5 × 0.125 = 0.625. A rise from 100 to
  // 105 is 5 %, which adds 5 / 5 = 1 to the score.
  const double vol_term_100k = 0.125 * 5;  // log10(100000) x 0.125
  // One row and what scoring it must give. Rows with no opening price, or an opening price of 0,
  // get a change of 0 and keep only the volume term. Prices are read only from text: numbers and
  // text with blanks read as 0, which falls below the price floor.
  struct Case {
    const char* what;
    Json row;
    std::optional<double> chg;  // nothing: no candidate
    // Checked only when chg is set. The falling case traces as 0.125 × log10(1e9) = 1.125, plus
    // -10 / 5 = -2.
    double score = 0;
  } cases[] = {
      {"a rising coin", tick("SOL-USDT", "105", "100", "100000"), 5.0, vol_term_100k + 1},
      {"no opening price", tick("SOL-USDT", "105", nullptr, "100000"), 0.0, vol_term_100k},
      {"an opening price of 0", tick("SOL-USDT", "105", "0", "100000"), 0.0, vol_term_100k},
      {"a falling coin with large volume", tick("ETH-USDT", "90", "100", "1000000000"), -10.0, 1.125 - 2},
      {"last below its floor", tick("PEPE-USDT", "0.000009", "0.000009", "100000"), std::nullopt},
      {"last at its floor", tick("PEPE-USDT", "0.00001", "0.00001", "100000"), 0.0, vol_term_100k},
      {"volume below its floor", tick("SOL-USDT", "105", "100", "49999.99"), std::nullopt},
      {"volume at its floor", tick("SOL-USDT", "100", "100", "50000"), 0.0, 0.125 * std::log10(50000.0)},
      {"quoted in another coin", tick("BTC-USDC", "105", "100", "100000"), std::nullopt},
      {"lower case", tick("btc-usdt", "105", "100", "100000"), std::nullopt},
      {"the suffix alone", tick("-USDT", "105", "100", "100000"), 5.0, vol_term_100k + 1},
      {"already held", tick("ADA-USDT", "105", "100", "100000"), std::nullopt},
      {"numbers sent as JSON numbers read as 0", tick("SOL-USDT", 105, 100, 100000), std::nullopt},
      {"a last price with blanks reads as 0", tick("SOL-USDT", " 105", "100", "100000"), std::nullopt},
      {"an id that is not a text", tick(5, "105", "100", "100000"), std::nullopt},
      {"no id", tick(nullptr, "105", "100", "100000"), std::nullopt},
      {"not an object", Json::array({"SOL-USDT", "105", "100", "100000"}), std::nullopt},
  };
  // ADA-USDT counts as already held, so its otherwise good row must give no candidate.
  const std::vector<std::string> held{"ADA-USDT"};
  for (const Case& c : cases) {
    std::optional<Candidate> got = score_scan_candidate(c.row, held);
    ASSERT_EQ(got.has_value(), c.chg.has_value()) << c.what;
    if (!got) continue;
    // The id is copied from the row as it stands. This is why the bare "-USDT" row, which only
    // needs to end in the upper-case suffix, comes back under that id.
    EXPECT_EQ(got->inst_id, c.row["instId"].get<std::string>()) << c.what;
    EXPECT_NEAR(got->chg, *c.chg, 1e-9) << c.what;
    EXPECT_NEAR(got->score, c.score, 1e-9) << c.what;
  }
}

TEST(ScanCandidate, ValuesThatAreNotNumbersPassTheFloors) {
  // The floors ask "below?", which NaN never is; the row is kept with a NaN score and
  // must then stay behind every ranked number.
  std::optional<Candidate> got = score_scan_candidate(tick("ODD-USDT", "nan", "100", "100000"), {});
  // The text "nan" reads as NaN. The floor tests then let it through, and NaN carries on into the
  // change and the score.
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::isnan(got->score));
}

// Collects ids in their current order, so that a whole ranking can be compared in one assertion.
std::vector<std::string> ids(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const Candidate& c : candidates) out.push_back(c.inst_id);
  return out;
}

// The candidates are built from each score list with a one-letter id per position. The expected
// order is the required one: highest first, ties in input order, and every NaN after every number,
// including -inf.
TEST(CandidateRanking, HighestFirstStableAndNotANumberNeverAhead) {
  struct Case {
    const char* what;
    std::vector<double> scores;  // the candidates are named a, b, c, ... in this order
    std::vector<std::string> ranked;
  } cases[] = {
      {"highest first", {1, 3, 2}, {"b", "c", "a"}},
      {"equal scores keep their order", {2, 5, 2, 5}, {"b", "d", "a", "c"}},
      {"NaN first in the reply", {kNaN, 1, 2}, {"c", "b", "a"}},
      {"NaN between numbers", {1, kNaN, 2}, {"c", "a", "b"}},
      {"NaN after -inf", {kNaN, -kInf, 0}, {"c", "b", "a"}},
      {"two NaNs keep their order", {kNaN, 1, kNaN, -kInf}, {"b", "d", "a", "c"}},
      {"infinities", {-kInf, kInf, 0}, {"b", "c", "a"}},
      {"negative zero equals zero", {-0.0, 0.0}, {"a", "b"}},
      {"a NaN of either sign", {-kNaN, 1}, {"b", "a"}},
  };
  for (const Case& c : cases) {
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      // The second Candidate field is the score; change and volume stay 0 because ranking does not
      // read them.
      candidates.push_back(Candidate{std::string(1, static_cast<char>('a' + i)), c.scores[i], 0, 0});
    }
    // Sorts in place. Since -0.0 and 0.0 compare equal, the sort keeps a before b in that case.
    rank_candidates(candidates);
    EXPECT_EQ(ids(candidates), c.ranked) << c.what;
  }
}

// A sort needs its comparison to be irreflexive, asymmetric and transitive, and equal-ranking
// values must form classes. The test checks each of these for every pair and triple of the 11
// values, both NaN signs included.
TEST(CandidateRanking, TheComparisonIsAStrictWeakOrderingOverEveryKindOfDouble) {
  const std::vector<double> values{kNaN,  -kNaN, -kInf, std::numeric_limits<double>::lowest(), -1, -0.0, 0.0,
                                   std::numeric_limits<double>::denorm_min(), 1, std::numeric_limits<double>::max(),
                                   kInf};
  // Two values rank together when neither ranks ahead of the other.
  auto equivalent = [](double a, double b) { return !ranks_ahead(a, b) && !ranks_ahead(b, a); };
  for (double a : values) {
    EXPECT_FALSE(ranks_ahead(a, a)) << a;
    for (double b : values) {
      EXPECT_FALSE(ranks_ahead(a, b) && ranks_ahead(b, a)) << a << " " << b;
      for (double c : values) {
        EXPECT_FALSE(ranks_ahead(a, b) && ranks_ahead(b, c) && !ranks_ahead(a, c)) << a << " " << b << " " << c;
        EXPECT_FALSE(equivalent(a, b) && equivalent(b, c) && !equivalent(a, c)) << a << " " << b << " " << c;
      }
    }
  }
}

// The "junk" entry in data is skipped and held BTC-USDT is left out. ETH-USDT rises 3.33 % on a
// volume of 2000000, so its score is about 0.667 + 0.787 = 1.45. SOL-USDT scores 1 + 0.625 =
// 1.625, so it ranks first.
TEST(CandidateRanking, UniverseTextToRankedList) {
  const std::string universe = to_json_text(Json{
      {"code", "0"},
      {"data", Json::array({tick("ETH-USDT", "3100", "3000", "2000000"), "junk", tick("SOL-USDT", "105", "100", "100000"),
                            tick("BTC-USDT", "65000", "60000", "9000000")})}});
  // There are three levels of result. The outer Outcome fails only when the text is not JSON, the
  // optional is empty when there is no "data" list, and otherwise a ranked list comes back.
  Outcome<std::optional<std::vector<Candidate>>> ranked = rank_universe(universe, {"BTC-USDT"});
  ASSERT_TRUE(ranked.ok());
  ASSERT_TRUE(ranked->has_value());
  EXPECT_EQ(ids(**ranked), (std::vector<std::string>{"SOL-USDT", "ETH-USDT"}));

  struct Case {
    const char* text;
    const char* error;  // nullptr: no "data" list, so no list at all
  } cases[] = {
      {R"({"code":"0"})", nullptr},
      {R"({"code":"0","data":{}})", nullptr},
      {R"([1,2])", nullptr},
      {"<html>", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    // Nothing is held here, so the result depends only on the text.
    Outcome<std::optional<std::vector<Candidate>>> got = rank_universe(c.text, {});
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_FALSE(got->has_value()) << c.text;
    }
  }
}

// Twelve equal candidates test the line limit. 1.625 shows as score 1.62, 5.004 shows as chg
// 5.00%, and a volume of 1234567.5 is printed as the whole number 1234568.
TEST(CandidateRanking, PromptLines) {
  std::vector<Candidate> candidates;
  for (int i = 0; i < 12; ++i) candidates.push_back(Candidate{"C" + std::to_string(i) + "-USDT", 1.625, 5.004, 1234567.5});
  std::vector<std::string> lines = format_candidate_lines(candidates, 10);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "C0-USDT: chg=5.00%, vol=1234568, score=1.62");
  // A limit above the list's size gives one line per candidate, and an empty list gives no lines.
  EXPECT_EQ(format_candidate_lines(candidates, 20).size(), 12u);
  EXPECT_TRUE(format_candidate_lines({}, 10).empty());
}

// The returned pointer is into the given list and points at the first exact match, so the
// duplicate ETH-USDT at index 2 is never found. Case, a trailing blank or a prefix all fail to
// match, as does an empty list.
TEST(FindCandidate, ExactBytesFirstMatch) {
  std::vector<Candidate> list{{"BTC-USDT", 1, 0, 0}, {"ETH-USDT", 2, 0, 0}, {"ETH-USDT", 3, 0, 0}};
  EXPECT_EQ(find_candidate(list, "ETH-USDT"), &list[1]);
  EXPECT_EQ(find_candidate(list, "eth-usdt"), nullptr);
  EXPECT_EQ(find_candidate(list, "ETH-USDT "), nullptr);
  EXPECT_EQ(find_candidate(list, "ETH"), nullptr);
  EXPECT_EQ(find_candidate({}, "ETH-USDT"), nullptr);
}

}  // namespace
}  // namespace korvex::testing
