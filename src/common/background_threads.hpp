#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvex {

/// Short-lived threads that nobody waits for in the ordinary run (the fill-price
/// watchers). They are counted so that their owner never dies under them: its end asks
/// them to stop at their next pause and waits until they have ended, their thread-local
/// objects included (kept connections, the TLS library's own per-thread state), so that
/// nothing of theirs still runs while the process winds down.
class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  /// Stops and waits, like `stop_and_wait`.
  ~BackgroundThreads();
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  /// Runs `work` on a new thread, joined here once it has finished. A thread that cannot
  /// be started is an internal fault: the process ends with a message.
  void start(std::function<void()> work);

  /// Sleeps for `span`, or less when a stop is asked meanwhile; answers false when
  /// stopping, so the caller ends without doing more.
  bool pause(std::chrono::milliseconds span);

  /// Waits until every started thread has ended.
  void wait_idle();

  /// Asks the running threads to stop at their next pause and waits for them. Threads
  /// started afterwards see the stop at once.
  void stop_and_wait();

  /// How many started threads have not finished yet.
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  /// Joins the threads whose work is over, waiting out their last thread-local clean-up;
  /// with `all`, waits for every thread first. Called with `lock` held.
  void reap(std::unique_lock<std::mutex>& lock, bool all);

  mutable std::mutex mutex_;
  std::list<Worker> workers_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace korvex
