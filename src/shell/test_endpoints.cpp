#include "shell/test_endpoints.hpp"

#include <charconv>
#include <cstring>

namespace korvex {

void apply_test_endpoints(Endpoints& endpoints, const EnvironmentLookup& lookup) {
  auto text = [&](const char* name, std::string& target) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') target = value;
  };
  text("KORVEX_TEST_US_ENDPOINT", endpoints.us);
  text("KORVEX_TEST_GLOBAL_ENDPOINT", endpoints.global);
  text("KORVEX_TEST_AI_ENDPOINT", endpoints.ai);
  text("KORVEX_TEST_PROBE_URL", endpoints.probe);
  text("KORVEX_TEST_TUNNEL_HOST", endpoints.tunnel_host);
  if (const char* port = lookup("KORVEX_TEST_WEB_PORT"); port != nullptr) {
    int value = 0;
    const char* end = port + std::strlen(port);
    auto [stop, error] = std::from_chars(port, end, value);
    if (error == std::errc() && stop == end && value >= 1 && value <= 65535) endpoints.web_port = value;
  }
}

}  // namespace korvex
