#pragma once

#include <string>

namespace korvex {

/// "200 OK", "404 Not Found": the code, one blank and its standard reason phrase, or
/// "<unknown status code>" in place of a phrase the standard does not give.
std::string status_with_reason(long status);

}  // namespace korvex
