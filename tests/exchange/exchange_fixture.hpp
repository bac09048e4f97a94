#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "fakes/fake_exchange.hpp"
#include "state/app_context.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {

/// Holds one chosen request of the fake exchange on the fake's own thread, so that a
/// test can run something else while a path waits for that answer. Unarmed, it lets
/// every request through.
class RequestHold {
 public:
  /// The next request that `matches` is held until `release`, or for at most 20 s (a
  /// bound on a broken build: the hold then ends by itself and `released` tells so).
  void arm(std::function<bool(const RecordedRequest&)> matches) {
    std::lock_guard lock(mutex_);
    matches_ = std::move(matches);
    holding_ = false;
    released_ = false;
    timed_out_ = false;
  }

  /// Waits until a request is held; false when none came within 20 s.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  /// Whether the held request was let go by `release` rather than by the bound.
  bool released_in_time() const {
    std::lock_guard lock(mutex_);
    return !timed_out_;
  }

  /// Options for a fake exchange that this hold gates; it must outlive the fake.
  FakeExchangeOptions options() {
    FakeExchangeOptions options;
    options.gate = [this](const RecordedRequest& request) { return gate(request); };
    return options;
  }

 private:
  std::optional<FakeReply> gate(const RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    if (!matches_ || !matches_(request)) return std::nullopt;
    matches_ = nullptr;
    holding_ = true;
    changed_.notify_all();
    timed_out_ = !changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool(const RecordedRequest&)> matches_;
  bool holding_ = false;
  bool released_ = false;
  bool timed_out_ = false;
};

/// A fresh context whose endpoints point at a fresh fake exchange. It keeps the
/// product's time limits: on a busy machine even a loopback answer given at once can
/// take longer than a shrunk limit. A test that waits a limit out calls
/// `shrink_time_limits` just before.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : ctx(dir.path()), fake(held.options()) { fake.point(ctx); }

  /// Every time limit twenty-fold shorter (5 s becomes 250 ms), so that a held reply
  /// runs out quickly.
  void shrink_time_limits() { ctx.time_limit_scale = 0.05; }

  void store_keys() { ASSERT_TRUE(save_api_keys(ctx, fake.keys()).ok()); }

  /// An origin on loopback that refuses every connection.
  static std::string unreachable() { return "http://127.0.0.1:" + std::to_string(unused_loopback_port()); }

  TempDir dir;
  AppContext ctx;
  RequestHold held;
  FakeExchange fake;
};

}  // namespace korvex::testing
