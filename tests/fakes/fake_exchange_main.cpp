// The fake exchange as a program, for end-to-end tests and benchmarks:
//   korvex-fake-exchange [--us-port N] [--global-port N] [--api-key K] [--api-secret S]
//                        [--passphrase P] [--latency-ms N] [--keep-alive]
// Prints "us_port=N global_port=N" once both listeners are up, then serves until
// SIGINT or SIGTERM. Its /__fake/ control paths script replies and list requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/fake_exchange.hpp"
#include "fakes/stop_signals.hpp"

using korvex::testing::FakeExchange;
using korvex::testing::StopSignals;
using korvex::testing::FakeExchangeOptions;
using korvex::testing::Venue;

int main(int argc, char** argv) {
  FakeExchangeOptions options;
  options.control_paths = true;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--keep-alive") {
      options.keep_alive = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value after %s\n", flag.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--us-port") {
      options.us_port = std::atoi(value.c_str());
    } else if (flag == "--global-port") {
      options.global_port = std::atoi(value.c_str());
    } else if (flag == "--api-key") {
      options.api_key = value;
    } else if (flag == "--api-secret") {
      options.api_secret = value;
    } else if (flag == "--passphrase") {
      options.passphrase = value;
    } else if (flag == "--latency-ms") {
      options.latency = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  StopSignals stop;
  try {
    FakeExchange fake(options);
    std::printf("us_port=%d global_port=%d\n", fake.port(Venue::us), fake.port(Venue::global));
    std::fflush(stdout);
    stop.wait_for_stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
