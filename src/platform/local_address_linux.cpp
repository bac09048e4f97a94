#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

#include "platform/local_address.hpp"

namespace korvex {

namespace {

std::vector<InterfaceAddress> ipv4_addresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    found.push_back(InterfaceAddress{entry->ifa_name, text});
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::string find_local_address() {
  std::ifstream routes("/proc/net/route");
  if (!routes) return "127.0.0.1";
  std::string table((std::istreambuf_iterator<char>(routes)), std::istreambuf_iterator<char>());
  std::vector<std::string> interfaces = default_route_interfaces(table);
  if (interfaces.empty()) return "127.0.0.1";
  return choose_local_address(interfaces, ipv4_addresses());
}

}  // namespace korvex
