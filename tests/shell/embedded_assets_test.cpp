#include "shell/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace korvex {
namespace {

TEST(EmbeddedAssets, HoldTheBuiltPageSortedByPath) {
  const std::vector<EmbeddedAsset>& table = embedded_assets();
  std::vector<std::string> paths;
  for (const EmbeddedAsset& asset : table) paths.emplace_back(asset.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/index-BcTaItXg.js", "assets/index-xk7bNPxE.css", "index.html"}));
  for (const EmbeddedAsset& asset : table) {
    EXPECT_EQ(asset.bytes, testing::read_file(std::string(KORVEX_SOURCE_DIR) + "/ui/" + std::string(asset.path)));
  }
  // The page names the two files it loads.
  std::string_view page = lookup_embedded_asset("index.html")->bytes;
  EXPECT_NE(page.find("/assets/index-BcTaItXg.js"), std::string_view::npos);
  EXPECT_NE(page.find("/assets/index-xk7bNPxE.css"), std::string_view::npos);
}

TEST(EmbeddedAssets, LookUpByExactPathWithBackslashesAsSlashes) {
  struct Case {
    std::string path;
    const char* found;  // nullptr: none
  };
  const Case cases[] = {
      {"index.html", "index.html"},
      {"assets/index-xk7bNPxE.css", "assets/index-xk7bNPxE.css"},
      {"assets\\index-xk7bNPxE.css", "assets/index-xk7bNPxE.css"},
      {"assets/index-BcTaItXg.js", "assets/index-BcTaItXg.js"},
      {"Index.html", nullptr},
      {"/index.html", nullptr},
      {"assets/index-BcTaItXg.js?v=1", nullptr},
      {"assets/", nullptr},
      {"", nullptr},
      {"zzz", nullptr},
      {std::string("index.html\0", 11), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<EmbeddedAsset> asset = lookup_embedded_asset(c.path);
    if (c.found == nullptr) {
      EXPECT_FALSE(asset);
    } else {
      ASSERT_TRUE(asset);
      EXPECT_EQ(asset->path, c.found);
    }
  }
}

TEST(EmbeddedAssets, ContentTypeFollowsTheLastExtensionExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"assets/index-BcTaItXg.js", "application/javascript"},
      {"a.css", "text/css"},
      {"logo.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"index.html", "text/html"},
      {"manifest.json", "application/json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"page.HTML", "application/octet-stream"},
      {"index.html?x=1", "application/octet-stream"},
      {"favicon.ico", "application/octet-stream"},
      {"js", "application/javascript"},
      {"noextension", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace korvex
