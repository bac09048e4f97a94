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

}  // namespace korvex
