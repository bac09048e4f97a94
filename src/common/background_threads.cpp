#include "common/background_threads.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace korvex {

BackgroundThreads::~BackgroundThreads() { stop_and_wait(); }

void BackgroundThreads::start(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    std::thread([this, work = std::move(work)]() mutable {
      {
        // The work and what it captured die before the count drops, so that a waiter
        // released by the drop outlives everything this thread touches.
        auto job = std::move(work);
        job();
      }
      std::lock_guard lock(mutex_);
      --running_;
      changed_.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not start a background thread: %s\n", e.what());
    std::abort();
  }
}

bool BackgroundThreads::pause(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, span, [this] { return stopping_; });
}

void BackgroundThreads::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

void BackgroundThreads::stop_and_wait() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return running_ == 0; });
}

std::size_t BackgroundThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace korvex
