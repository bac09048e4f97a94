#include "platform/local_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvex {
namespace {

const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(LocalAddress, DefaultRoutesInTableOrder) {
  struct Case {
    std::string rows;
    std::vector<std::string> interfaces;
  };
  const Case cases[] = {
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       {"eth0"}},
      // Duplicates stay; the mask is not looked at.
      {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0100000A\t0003\t0\t0\t100\tFFFFFFFF\t0\t0\t0\n"
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n",
       {"wlan0", "eth1", "wlan0"}},
      {"eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {}},
      {"", {}},
      {"garbage\n\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(default_route_interfaces(kHeader + c.rows), c.interfaces) << c.rows;
  EXPECT_TRUE(default_route_interfaces("").empty());
}

TEST(LocalAddress, FirstAddressOfARoutedInterfaceInListOrder) {
  const std::vector<InterfaceAddress> addresses = {
      {"lo", "127.0.0.1"}, {"eth0", "192.168.1.20"}, {"wlan0", "10.0.0.7"}, {"eth0", "192.168.1.21"}};
  EXPECT_EQ(choose_local_address({"wlan0", "eth0"}, addresses), "192.168.1.20");
  EXPECT_EQ(choose_local_address({"wlan0"}, addresses), "10.0.0.7");
  EXPECT_EQ(choose_local_address({"tun0"}, addresses), "127.0.0.1");
  EXPECT_EQ(choose_local_address({}, addresses), "127.0.0.1");
  EXPECT_EQ(choose_local_address({"eth0"}, {}), "127.0.0.1");
}

TEST(LocalAddress, AlwaysAnswersAnAddress) {
  std::string address = find_local_address();
  EXPECT_EQ(std::count(address.begin(), address.end(), '.'), 3) << address;
}

}  // namespace
}  // namespace korvex
