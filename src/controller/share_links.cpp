#include "controller/share_links.hpp"

#include <exception>

#include "util/gcc12_string_warnings.hpp"

namespace skiffline {

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
std::vector<std::string> shareLinks(std::uint16_t port, const InterfaceLister& lister) {
  const auto suffix = ":" + std::to_string(port) + "/";
  std::vector<std::string> links;
  std::vector<NetworkInterface> interfaces;
  try {
    interfaces = withoutLoopbackAndLinkLocal(lister());
  } catch (const std::exception&) {
    interfaces.clear();
  }
  for (const auto& interface : interfaces) {
    for (const auto& address : interface.addresses) {
      if (address.address.is_v4()) links.push_back("https://" + address.address.to_string() + suffix);
    }
  }
  if (links.empty()) links.push_back("https://127.0.0.1" + suffix);
  return links;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace skiffline
