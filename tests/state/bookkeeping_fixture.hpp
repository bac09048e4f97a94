#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_context.hpp"
#include "state/process_state.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {

/// A settings folder of its own and a process context over it; `restart()` drops the
/// context and starts a fresh one on the same folder, as a new process would.
class BookkeepingTest : public ::testing::Test {
 protected:
  BookkeepingTest() : ctx_(std::make_unique<AppContext>(dir_.path())) {}

  AppContext& ctx() { return *ctx_; }
  SettingsStore& store() { return *ctx_->open_settings().value(); }
  std::optional<Json> stored(const std::string& key) { return store().get(key); }
  void put(const std::string& key, Json value) {
    store().set(key, std::move(value));
    ASSERT_TRUE(store().save().ok());
  }
  void restart() {
    ASSERT_TRUE(store().save().ok());
    ctx_ = std::make_unique<AppContext>(dir_.path());
  }

  /// The bot log's texts without their "[HH:MM:SS] " stamps.
  std::vector<std::string> logged() {
    std::vector<std::string> texts = get_bot_log(*ctx_).value();
    for (std::string& line : texts) line.erase(0, 11);
    return texts;
  }

  TempDir dir_;
  std::unique_ptr<AppContext> ctx_;
};

}  // namespace korvex::testing
