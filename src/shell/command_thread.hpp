#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvex {

/// Runs the window's commands one at a time, in the order they were posted, on one
/// thread of its own, so that a slow exchange or AI request never freezes the window.
/// Whoever posts a job brings its reply back to the window's thread.
class CommandThread {
 public:
  CommandThread();
  /// Waits for the job at hand to finish; jobs still queued are dropped unrun.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  /// Queues `job` after every job posted before it. Safe from any thread.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvex
