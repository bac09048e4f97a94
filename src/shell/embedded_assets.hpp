#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace korvex {

/// One file of the built page, embedded at build time.
struct EmbeddedAsset {
  std::string_view path;  // relative to ui/, with "/" separators
  std::string_view bytes;
};

/// Every embedded file, sorted by path in byte order.
const std::vector<EmbeddedAsset>& embedded_assets();

/// The file stored under `path` after every backslash has become a slash, compared
/// byte for byte; nothing when no file has that path.
std::optional<EmbeddedAsset> lookup_embedded_asset(std::string_view path);

/// The Content-Type for a requested path, chosen by the text after its last "." (the
/// whole path when it has none), letter case included: js, css, svg, png, html, json;
/// anything else is "application/octet-stream".
std::string_view content_type_for_path(std::string_view path);

}  // namespace korvex
