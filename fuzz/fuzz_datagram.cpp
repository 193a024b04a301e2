// Feeds arbitrary datagrams to the discovery handler's reader. It promises never to
// throw; a datagram it takes for a device must carry the sender's address, and one it
// takes for our own must carry our fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "skiffline_core/multicast_provider.hpp"

namespace {
constexpr std::string_view kSenderIp = "10.213.0.2";
constexpr std::string_view kOwnFingerprint =
    "0b5c1e7d4f3a2b19c8e6d5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const skiffline::DatagramReading reading =
      skiffline::readDatagram(payload, std::string(kSenderIp), kOwnFingerprint);
  if (const auto* heard = std::get_if<skiffline::HeardDevice>(&reading)) {
    if (heard->device.ip != kSenderIp || heard->device.fingerprint == kOwnFingerprint) {
      std::abort();
    }
  }
  return 0;
}
