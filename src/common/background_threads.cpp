#include "common/background_threads.hpp"

#include <algorithm>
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

TimedSteps::TimedSteps(std::size_t thread_limit) : thread_limit_(std::max<std::size_t>(thread_limit, 1)) {}

TimedSteps::~TimedSteps() { stop_and_wait(); }

void TimedSteps::start(std::chrono::milliseconds first_pause, Step step) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (threads_.empty()) add_thread();
  ++running_;
  due_.emplace(std::chrono::steady_clock::now() + first_pause, std::move(step));
  changed_.notify_all();
}

void TimedSteps::add_thread() {
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not start a background thread: %s\n", e.what());
    std::abort();
  }
  ++free_threads_;
}

void TimedSteps::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    // A copy: while this thread waits, another may take the step and free its entry.
    const std::chrono::steady_clock::time_point due = next->first;
    if (due > std::chrono::steady_clock::now()) {
      changed_.wait_until(lock, due);
      continue;
    }
    Step step = std::move(next->second);
    due_.erase(next);
    // Keeps a thread free for the next step to fall due while this one may take as long
    // as its request's time limit.
    if (--free_threads_ == 0 && !due_.empty() && threads_.size() < thread_limit_) add_thread();
    lock.unlock();
    std::optional<std::chrono::milliseconds> pause = step();
    if (!pause) step = nullptr;  // what the job captured goes before it counts as over
    lock.lock();
    ++free_threads_;
    if (pause && !stopping_) {
      due_.emplace(std::chrono::steady_clock::now() + *pause, std::move(step));
      continue;
    }
    --running_;
    changed_.notify_all();
  }
  running_ -= due_.size();
  due_.clear();
  changed_.notify_all();
}

bool TimedSteps::pause(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, span, [this] { return stopping_; });
}

void TimedSteps::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

void TimedSteps::stop_and_wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    threads = std::move(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

std::size_t TimedSteps::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace korvex
