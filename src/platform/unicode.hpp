#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex {

/// Full Unicode upper-casing of UTF-8 text with the root locale, so a character may
/// grow ("ß" gives "SS"). Bytes that are not UTF-8 become U+FFFD.
std::string to_upper_unicode(std::string_view utf8);

/// Full Unicode lower-casing of UTF-8 text with the root locale. Bytes that are not
/// UTF-8 become U+FFFD.
std::string to_lower_unicode(std::string_view utf8);

/// The words of UTF-8 text: the pieces between runs of Unicode white space (the
/// White_Space property: tab to carriage return, space, U+0085, no-break space, U+1680,
/// U+2000 to U+200A, the line and paragraph separators, U+202F, U+205F, U+3000). No word
/// is empty. The pieces view `utf8` byte for byte; a byte sequence that is not UTF-8
/// never counts as white space and stays inside its word.
std::vector<std::string_view> split_unicode_words(std::string_view utf8);

/// `utf8` without the Unicode white space (as `split_unicode_words` counts it) at either
/// end; a view of the same bytes.
std::string_view trim_unicode_white_space(std::string_view utf8);

}  // namespace korvex
