#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace korvex {

// The web server's reading of a request, apart from the socket work.

/// The request targets of commands begin with this, compared byte for byte.
inline constexpr std::string_view kApiPrefix = "/api/";

/// The bytes as UTF-8 with every invalid sequence (each maximal ill-formed subpart)
/// replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// A command body's arguments: the body decoded as UTF-8 (invalid sequences replaced)
/// and read as one JSON value; null when it is empty or not JSON.
Json api_arguments_of_body(std::string_view body);

/// Whether a Content-Type value names application/json (letter case and parameters
/// such as charset do not matter).
bool is_json_content_type(std::string_view content_type);

/// The embedded file a target asks for: "index.html" for "/", otherwise the target
/// without its first character, query string and percent signs left as they are.
std::string file_path_for_target(std::string_view target);

}  // namespace korvex
