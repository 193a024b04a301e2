#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What `skiffline doctor` can tell about the firewalls of this machine without privileges, or
// with them where it has them: nftables (which also holds what iptables-nft writes), ufw and
// firewalld.
namespace skiffline::cli {

// Whether packets to one port get in.
enum class Passage { open, blocked, unknown };

struct FirewallReport {
  // One line per firewall looked at: "nftables: an input chain drops UDP 53317 (table inet
  // filter, chain input)".
  std::vector<std::string> findings;
  bool active = false;
  Passage udp = Passage::unknown;
  Passage tcp = Passage::unknown;
};

// How an nftables ruleset (the JSON of `nft -j list ruleset`) treats UDP and TCP `port`
// arriving at this machine: each input chain is walked in order; the first rule that names
// the port (or matches everything) decides, else the chain's policy. Rules that match on
// something else (connection state, an interface, an address) are passed over: what they
// decide does not depend on the port. A ruleset that is no JSON gives unknown for both.
struct RulesetVerdict {
  bool hasInputChains = false;
  Passage udp = Passage::open;
  Passage tcp = Passage::open;
  std::string udpWhere{};  // "table inet filter, chain input": where it was blocked
  std::string tcpWhere{};
};
std::optional<RulesetVerdict> judgeNftRuleset(std::string_view json, std::uint16_t port);

// Looks at every firewall found on this machine.
FirewallReport inspectFirewalls(std::uint16_t port);

}  // namespace skiffline::cli
