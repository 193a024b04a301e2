#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "discovery/multicast_sockets.hpp"
#include "util/clock.hpp"

// Which senders are our neighbours. A datagram names its sender itself, so anyone can make
// it name any host; but a device on none of our networks can only have reached us by being
// routed here, never by the group or a broadcast, and answering it would make us call
// whatever host a stranger names.
namespace skiffline {

// How long a listing of the interfaces serves: addresses that come and go (a lease renewed,
// a network joined) are seen within this, without listing them for every datagram.
inline constexpr std::chrono::seconds kLocalNetworksRefresh{5};

// Whether `address` lies in the network of one of the IPv4 addresses of `interfaces`
// (loopback and link-local ones included: they are networks of this machine too). An
// address with no known prefix stands for its /24, as for its broadcast address.
bool onLocalNetwork(const boost::asio::ip::address& address,
                    const std::vector<NetworkInterface>& interfaces);

// onLocalNetwork over the machine's interfaces as they were listed lately (core thread).
class LocalNetworks {
 public:
  LocalNetworks(InterfaceLister lister, Clock& clock) : _lister(std::move(lister)), _clock(clock) {}

  // Whether the dotted `address` is on one of our networks; a text that is not an IPv4
  // address is not. Lists the interfaces on first use and when the listing is old, in the
  // calling thread's network namespace; a listing that fails counts as no network at all.
  bool contains(std::string_view address);

 private:
  void refresh();

  InterfaceLister _lister;
  Clock& _clock;
  std::vector<NetworkInterface> _interfaces;
  std::optional<Clock::SteadyTime> _listedAt;
};

}  // namespace skiffline
