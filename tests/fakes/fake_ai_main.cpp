// The fake AI service as a program, for end-to-end tests and benchmarks:
//   korvex-fake-ai [--port N] [--api-key K] [--latency-ms N]
// Prints "port=N" once it listens, then serves until SIGINT or SIGTERM. Its /__fake/
// control paths script replies and list requests as the fake exchange's do, with
// path=/api/v1/chat/completions.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/fake_ai.hpp"
#include "fakes/stop_signals.hpp"

using korvex::testing::FakeAi;
using korvex::testing::FakeAiOptions;
using korvex::testing::StopSignals;

int main(int argc, char** argv) {
  FakeAiOptions options;
  options.control_paths = true;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value after %s\n", flag.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (flag == "--api-key") {
      options.api_key = value;
    } else if (flag == "--latency-ms") {
      options.latency = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  StopSignals stop;
  try {
    FakeAi fake(options);
    std::printf("port=%d\n", fake.port());
    std::fflush(stdout);
    stop.wait_for_stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
