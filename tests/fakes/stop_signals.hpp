#pragma once

#include <pthread.h>

#include <csignal>

namespace korvex::testing {

/// SIGINT and SIGTERM, blocked in the calling thread and every thread it starts after,
/// so that only `wait_for_stop` sees them. Call it before any thread starts.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void wait_for_stop() {
    int received = 0;
    sigwait(&set_, &received);
  }

 private:
  sigset_t set_;
};

}  // namespace korvex::testing
