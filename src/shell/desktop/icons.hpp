#pragma once

#include <string_view>
#include <vector>

namespace korvex {

/// One picture of the application's icon set: a square PNG.
struct IconPicture {
  int size;
  std::string_view png;
};

/// The icon set (32, 128 and 256 pixels), smallest first; embedded at build time.
const std::vector<IconPicture>& icon_set();

}  // namespace korvex
