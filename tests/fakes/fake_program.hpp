#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvex::testing {

/// One of the fake services' programs (build/korvex-fake-*), started as end-to-end tests
/// start it, and stopped with SIGTERM when the value dies.
class FakeProgram {
 public:
  /// Starts `KORVEX_BINARY_DIR/{name}` with `flags` and reads the first line it prints
  /// (its ports); the line stays empty when it could not start.
  FakeProgram(const std::string& binary_dir, const std::string& name, const std::vector<std::string>& flags);
  ~FakeProgram();
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

}  // namespace korvex::testing
