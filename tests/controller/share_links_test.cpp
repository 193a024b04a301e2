// The links a share is reached by, one per network address of this machine.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "controller/share_links.hpp"

namespace skiffline {
namespace {

TEST(ShareLinks, OneLinkPerNetworkAddressOrThisMachinesOwn) {
  const auto lister = [](std::vector<NetworkInterface> interfaces) {
    return [interfaces] { return interfaces; };
  };
  const auto address = [](const char* text) { return boost::asio::ip::make_address(text); };
  EXPECT_EQ(
      shareLinks(53317, lister({{"lo", {address("127.0.0.1"), address("::1")}},
                                {"eth0", {address("10.213.26.1"), address("fe80::1")}},
                                {"wlan0", {address("169.254.3.4"), address("192.168.1.7")}}})),
      (std::vector<std::string>{"https://10.213.26.1:53317/", "https://192.168.1.7:53317/"}));
  EXPECT_EQ(shareLinks(53317, lister({{"lo", {address("127.0.0.1")}}})),
            (std::vector<std::string>{"https://127.0.0.1:53317/"}));
  EXPECT_EQ(shareLinks(4000,
                       []() -> std::vector<NetworkInterface> {
                         throw std::runtime_error("no interfaces");
                       }),
            (std::vector<std::string>{"https://127.0.0.1:4000/"}));
}

}  // namespace
}  // namespace skiffline
