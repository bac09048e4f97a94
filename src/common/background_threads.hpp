#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvex {

/// Threads that nobody waits for in the ordinary run (the trading loop). They are
/// counted so that their owner never dies under them: its end asks them to stop at their
/// next pause and waits until they have ended, their thread-local objects included
/// (each thread's event loop, the TLS library's own per-thread state), so that nothing of
/// theirs still runs while the process winds down.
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

/// Jobs that run in short steps at set times (the fill-price watchers), on a few threads
/// of its own that live until the owner ends. Short-lived threads would each leave the
/// memory they touched in an allocator arena of their own; a bounded set of long-lived
/// ones keeps reusing theirs. A step answers the pause before the job's next step, or
/// nothing when the job is over. Steps that fall due together run side by side, up to
/// the thread limit, and beyond it in the order they fell due. A thread is added, up to
/// the limit, only when a step starts and leaves no thread free while other jobs wait.
class TimedSteps {
 public:
  using Step = std::function<std::optional<std::chrono::milliseconds>()>;

  /// At most `thread_limit` (at least 1) steps run at once.
  explicit TimedSteps(std::size_t thread_limit);
  /// Stops and waits, like `stop_and_wait`.
  ~TimedSteps();
  TimedSteps(const TimedSteps&) = delete;
  TimedSteps& operator=(const TimedSteps&) = delete;

  /// Runs `step` once `first_pause` has passed, then again after each pause it answers,
  /// the pause counted from the end of the step. The first thread starts with the first
  /// job; a thread that cannot be started is an internal fault: the process ends with a
  /// message. After a stop the job is dropped.
  void start(std::chrono::milliseconds first_pause, Step step);

  /// Sleeps for `span`, or less when a stop is asked meanwhile; answers false when
  /// stopping (for a job whose steps run on the caller's own thread).
  bool pause(std::chrono::milliseconds span);

  /// Waits until every started job is over.
  void wait_idle();

  /// Drops the jobs waiting for their next step, waits for the steps under way and ends
  /// the threads, their thread-local objects included. Jobs started afterwards are dropped.
  void stop_and_wait();

  /// How many started jobs are not over yet.
  std::size_t running() const;

 private:
  /// One thread's work: takes each step as it falls due. Called with the lock not held.
  void run();
  /// Starts one more thread. Called with `mutex_` held.
  void add_thread();

  const std::size_t thread_limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  /// Waiting jobs by the time their next step falls due; equal times keep their order.
  std::multimap<std::chrono::steady_clock::time_point, Step> due_;
  std::size_t running_ = 0;
  /// Threads not running a step.
  std::size_t free_threads_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvex
