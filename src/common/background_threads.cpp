#include "common/background_threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace korvex {

BackgroundThreads::~BackgroundThreads() { stop_and_wait(); }

void BackgroundThreads::start(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  reap(lock, false);
  ++running_;
  auto worker = workers_.emplace(workers_.end());
  try {
    // Started under the lock, so the thread's own end (which takes it) finds `thread` set.
    worker->thread = std::thread([this, worker, work = std::move(work)]() mutable {
      {
        // The work and what it captured die before the count drops.
        auto job = std::move(work);
        job();
      }
      std::lock_guard end(mutex_);
      worker->finished = true;
      --running_;
      changed_.notify_all();
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not start a background thread: %s\n", e.what());
    std::abort();
  }
}

void BackgroundThreads::reap(std::unique_lock<std::mutex>& lock, bool all) {
  if (all) changed_.wait(lock, [this] { return running_ == 0; });
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    // A finished thread no longer takes the lock; joining waits only for its exit.
    it->thread.join();
    it = workers_.erase(it);
  }
}

bool BackgroundThreads::pause(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, span, [this] { return stopping_; });
}

void BackgroundThreads::wait_idle() {
  std::unique_lock lock(mutex_);
  reap(lock, true);
}

void BackgroundThreads::stop_and_wait() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  reap(lock, true);
}

std::size_t BackgroundThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace korvex
