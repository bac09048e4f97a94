#include "shell/command_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <map>
#include <vector>

namespace korvex {
namespace {

TEST(CommandThreadConcurrency, RunsJobsOneAtATimeInTheOrderPosted) {
  std::mutex mutex;
  std::vector<std::pair<int, int>> ran;  // (poster, sequence)
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> all_done;
  constexpr int kPosters = 4, kJobs = 50;
  std::atomic<int> remaining{kPosters * kJobs};
  {
    CommandThread commands;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kJobs; ++i) {
          commands.post([&, p, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            {
              std::lock_guard lock(mutex);
              ran.emplace_back(p, i);
            }
            inside.fetch_sub(1);
            if (remaining.fetch_sub(1) == 1) all_done.set_value();
          });
        }
      });
    }
    for (std::thread& t : posters) t.join();
    all_done.get_future().wait();
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kPosters * kJobs));
  std::map<int, int> next;
  for (const auto& [poster, sequence] : ran) EXPECT_EQ(sequence, next[poster]++) << "poster " << poster;
}

TEST(CommandThreadConcurrency, EndingWaitsForTheRunningJob) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  std::thread ender;
  {
    auto commands = std::make_unique<CommandThread>();
    commands->post([&] {
      started.set_value();
      released.wait();
      ++finished;
    });
    commands->post([&] { ++finished; });
    started.get_future().wait();
    ender = std::thread([&] { commands.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), 0);
    release.set_value();
    ender.join();
    // The job at hand ran to its end before the thread's owner went away.
    EXPECT_GE(finished.load(), 1);
  }
}

TEST(CommandThreadConcurrency, WithSeveralWorkersASlowJobHoldsUpOnlyItself) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick_done{0};
  std::promise<void> all_quick;
  std::atomic<bool> slow_done{false};
  std::thread ender;
  {
    auto commands = std::make_unique<CommandThread>(3);
    commands->post([&] {
      started.set_value();
      released.wait();
      slow_done = true;
    });
    started.get_future().wait();
    for (int i = 0; i < 10; ++i) {
      commands->post([&] {
        if (quick_done.fetch_add(1) == 9) all_quick.set_value();
      });
    }
    // Every quick job ends while the slow one still waits.
    all_quick.get_future().wait();
    EXPECT_FALSE(slow_done.load());
    ender = std::thread([&] { commands.reset(); });
    release.set_value();
    ender.join();
    EXPECT_TRUE(slow_done.load());
  }
}

}  // namespace
}  // namespace korvex
