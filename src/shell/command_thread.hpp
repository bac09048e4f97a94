#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex {

/// Runs commands off the caller's thread, so that a slow exchange or AI request never
/// freezes an event loop: `workers` threads of its own (at least one) take the jobs in
/// the order posted. With one worker every job ends before the next starts; with more,
/// a slow job holds up only its own worker. Whoever posts a job brings its reply back
/// to the thread that needs it.
class CommandThread {
 public:
  explicit CommandThread(std::size_t workers = 1);
  /// Waits for the jobs at hand to finish; jobs still queued are dropped unrun.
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
  std::vector<std::thread> threads_;
};

}  // namespace korvex
