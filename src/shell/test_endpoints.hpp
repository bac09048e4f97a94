#pragma once

#include <functional>

#include "state/app_context.hpp"

namespace korvex {

/// Reads an environment variable; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

/// The testing program's outside addresses: KORVEX_TEST_WEB_PORT (1 to 65535),
/// KORVEX_TEST_US_ENDPOINT, KORVEX_TEST_GLOBAL_ENDPOINT, KORVEX_TEST_AI_ENDPOINT,
/// KORVEX_TEST_PROBE_URL and KORVEX_TEST_TUNNEL_HOST replace the product's values; a
/// variable that is unset, empty or (for the port) not a port keeps the product's value.
/// The product never calls this.
void apply_test_endpoints(Endpoints& endpoints, const EnvironmentLookup& lookup);

}  // namespace korvex
