#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex {

/// The IPv4 address under which this machine is reached on the local network: the
/// first IPv4 address of an interface that carries a default route, else "127.0.0.1".
/// Never fails.
std::string find_local_address();

// The two steps, apart from the system calls, so that they can be checked on any table.

/// The interface of every row of a /proc/net/route table whose destination is 0.0.0.0,
/// in table order, duplicates kept; the mask is not looked at.
std::vector<std::string> default_route_interfaces(std::string_view route_table);

struct InterfaceAddress {
  std::string interface;
  std::string ipv4;  // dotted decimal
};

/// The first address, in list order, whose interface is among `route_interfaces`;
/// "127.0.0.1" when there is none.
std::string choose_local_address(const std::vector<std::string>& route_interfaces,
                                 const std::vector<InterfaceAddress>& addresses);

}  // namespace korvex
