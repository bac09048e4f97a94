#pragma once

#include <string>

namespace korvex {

/// Size limits of one spot instrument.
struct InstrumentSpec {
  std::string inst_id;
  double min_sz = 0.0001;
  double lot_sz = 0.0001;
  double tick_sz = 0.0001;
};

/// The coin code of an instrument id: every "-USDT" removed, left to right, without
/// overlaps; letter case unchanged.
std::string coin_of_inst_id(const std::string& inst_id);

}  // namespace korvex
