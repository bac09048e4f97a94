#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace korvex {

/// A value behind its own mutex. Every access runs a function under the lock, so no
/// caller can keep a reference past it.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

/// A list that keeps only its newest `bound` entries in arrival order.
template <class T>
class BoundedList {
 public:
  explicit BoundedList(std::size_t bound) : bound_(bound) {}

  void push(T entry) {
    entries_.push_back(std::move(entry));
    if (entries_.size() > bound_) entries_.pop_front();
  }
  std::vector<T> snapshot() const { return {entries_.begin(), entries_.end()}; }
  std::size_t size() const { return entries_.size(); }
  std::size_t bound() const { return bound_; }

 private:
  std::size_t bound_;
  std::deque<T> entries_;
};

}  // namespace korvex
