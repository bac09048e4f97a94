#include "common/instruments.hpp"

namespace korvex {

std::string coin_of_inst_id(const std::string& inst_id) {
  static const std::string suffix = "-USDT";
  std::string out;
  size_t pos = 0;
  while (pos < inst_id.size()) {
    if (inst_id.compare(pos, suffix.size(), suffix) == 0) {
      pos += suffix.size();
    } else {
      out += inst_id[pos++];
    }
  }
  return out;
}

}  // namespace korvex
