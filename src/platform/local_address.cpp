#include "platform/local_address.hpp"

#include <algorithm>
#include <sstream>

namespace korvex {

std::vector<std::string> default_route_interfaces(std::string_view route_table) {
  std::vector<std::string> interfaces;
  std::istringstream lines{std::string(route_table)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string interface, destination;
    if (!(fields >> interface >> destination)) continue;
    // The kernel writes the destination as 8 hex digits; every digit 0 is 0.0.0.0.
    bool is_default = destination.size() == 8 &&
                      std::all_of(destination.begin(), destination.end(), [](char c) { return c == '0'; });
    if (is_default) interfaces.push_back(interface);
  }
  return interfaces;
}

std::string choose_local_address(const std::vector<std::string>& route_interfaces,
                                 const std::vector<InterfaceAddress>& addresses) {
  for (const InterfaceAddress& address : addresses) {
    if (std::find(route_interfaces.begin(), route_interfaces.end(), address.interface) != route_interfaces.end()) {
      return address.ipv4;
    }
  }
  return "127.0.0.1";
}

}  // namespace korvex
