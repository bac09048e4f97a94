#include "shell/embedded_assets.hpp"

#include <algorithm>
#include <string>

namespace korvex {

std::optional<EmbeddedAsset> lookup_embedded_asset(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  const std::vector<EmbeddedAsset>& table = embedded_assets();
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(wanted),
                             [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  if (it == table.end() || it->path != wanted) return std::nullopt;
  return *it;
}

std::string_view content_type_for_path(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (extension == "js") return "application/javascript";
  if (extension == "css") return "text/css";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "png") return "image/png";
  if (extension == "html") return "text/html";
  if (extension == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace korvex
