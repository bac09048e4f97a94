#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>

namespace nlohmann {

// Left to itself GoogleTest prints a JSON value as a container of JSON values, which
// instantiates its printers recursively in every test source; the value's own text is
// both cheaper to compile and easier to read in a failure.
inline void PrintTo(const json& value, std::ostream* os) { *os << value.dump(); }
inline void PrintTo(const ordered_json& value, std::ostream* os) { *os << value.dump(); }

}  // namespace nlohmann
