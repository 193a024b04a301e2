#include "discovery/local_networks.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include "util/logging.hpp"

namespace skiffline {

namespace {

std::uint32_t maskOf(unsigned prefixLength) {
  if (prefixLength == 0) return 0;
  if (prefixLength >= 32) return ~std::uint32_t{0};
  return ~std::uint32_t{0} << (32 - prefixLength);
}

}  // namespace

bool onLocalNetwork(const boost::asio::ip::address& address,
                    const std::vector<NetworkInterface>& interfaces) {
  if (!address.is_v4()) return false;
  const auto wanted = address.to_v4().to_uint();
  for (const auto& networkInterface : interfaces) {
    for (const auto& own : networkInterface.addresses) {
      if (!own.address.is_v4()) continue;
      const auto mask = maskOf(own.prefixLength.value_or(kAssumedPrefixLength));
      if ((own.address.to_v4().to_uint() & mask) == (wanted & mask)) return true;
    }
  }
  return false;
}

bool LocalNetworks::contains(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return false;
  if (!_listedAt || _clock.steadyNow() - *_listedAt >= kLocalNetworksRefresh) refresh();
  return onLocalNetwork(parsed, _interfaces);
}

void LocalNetworks::refresh() {
  _listedAt = _clock.steadyNow();
  try {
    _interfaces = _lister ? _lister() : listSystemInterfaces();
  } catch (const std::exception& error) {
    log::multicast()->debug("Listing the interfaces failed: {}", error.what());
    _interfaces.clear();
  }
}

}  // namespace skiffline
