#pragma once

#include <string_view>
#include <vector>

namespace korvex {

/// One file of the built page, embedded at build time.
struct EmbeddedAsset {
  std::string_view path;  // relative to ui/, with "/" separators
  std::string_view bytes;
};

/// Every embedded file, sorted by path.
const std::vector<EmbeddedAsset>& embedded_assets();

}  // namespace korvex
