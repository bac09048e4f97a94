#pragma once

#include <string>
#include <string_view>

namespace korvex {

/// Full Unicode upper-casing of UTF-8 text with the root locale, so a character may
/// grow ("ß" gives "SS"). Bytes that are not UTF-8 become U+FFFD.
std::string to_upper_unicode(std::string_view utf8);

/// Full Unicode lower-casing of UTF-8 text with the root locale. Bytes that are not
/// UTF-8 become U+FFFD.
std::string to_lower_unicode(std::string_view utf8);

}  // namespace korvex
