#include "client/address_target.hpp"

#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace skiffline {
namespace {

constexpr std::uint64_t kLastPort = 65535;

}  // namespace

std::optional<SendTarget> addressTarget(const std::string& text) {
  boost::system::error_code ec;
  if (boost::asio::ip::make_address(text, ec); !ec) return SendTarget{.address = text};
  std::string host = text;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto number = std::stoul(port);
  if (number < 1 || number > kLastPort) return std::nullopt;
  if (boost::asio::ip::make_address(host, ec); ec) return std::nullopt;
  return SendTarget{.address = host, .port = static_cast<std::uint16_t>(number)};
}

}  // namespace skiffline
