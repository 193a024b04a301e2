#include "cli/doctor_command.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "cli/doctor_firewall.hpp"
#include "cli/exit_status.hpp"
#include "cli/listen_for_devices.hpp"
#include "discovery/multicast_sockets.hpp"
#include "server/server_service.hpp"
#include "util/gcc12_string_warnings.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/port_owners.hpp"

namespace skiffline::cli {
namespace {

constexpr const char* kGroup = "224.0.0.167";

struct AnnouncedAddress {
  std::string interface;
  std::string address;  // with its prefix: "10.0.0.7/24"
  std::string broadcast;  // empty for a network with none
};

struct PortCheck {
  std::vector<PortOwner> owners;
  bool bySkiffline() const {
    return !owners.empty() && std::all_of(owners.begin(), owners.end(), isSkiffline);
  }
  bool blocked() const { return !owners.empty() && !bySkiffline(); }
};

struct Findings {
  std::vector<AnnouncedAddress> addresses;
  std::string interfaceError;
  PortCheck tcp;
  PortCheck udp;
  std::optional<std::string> multicastRoute;  // the address group datagrams leave from
  std::vector<Device> heard;
  FirewallReport firewall;
  std::vector<std::string> problems;
};

std::vector<AnnouncedAddress> announcedAddresses(std::string& error) {
  std::vector<AnnouncedAddress> found;
  try {
    for (const auto& interface : withoutLoopbackAndLinkLocal(listSystemInterfaces())) {
      for (const auto& entry : interface.addresses) {
        if (!entry.address.is_v4()) continue;
        const auto broadcast = broadcastAddressOf(entry);
        found.push_back({interface.name,
                         entry.address.to_string() + "/" +
                             std::to_string(entry.prefixLength.value_or(kAssumedPrefixLength)),
                         broadcast ? broadcast->to_string() : std::string()});
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  return found;
}

// Where a datagram to the group would leave from; none without a route to it. Connecting a
// UDP socket only asks the routing table: nothing is sent.
std::optional<std::string> multicastRoute() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMulticastPort);
  ::inet_pton(AF_INET, kGroup, &group.sin_addr);
  std::optional<std::string> from;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
      from = text;
  }
  ::close(fd);
  return from;
}

std::string ownersText(const PortCheck& check) {
  std::string text;
  for (const auto& owner : check.owners) {
    if (!text.empty()) text += ", ";
    text += describeOwner(owner);
  }
  return text;
}

std::string portLine(const char* protocol, const char* role, const PortCheck& check) {
  std::string line = std::string(protocol) + " port " + std::to_string(kServerPort) + " (" + role +
                     "): ";
  if (check.owners.empty()) return line + "free";
  if (check.bySkiffline()) return line + "held by Skiffline itself, " + ownersText(check);
  return line + "taken by " + ownersText(check);
}

const char* passageText(Passage passage) {
  return passage == Passage::open ? "open" : passage == Passage::blocked ? "blocked" : "unknown";
}

SKIFFLINE_GCC12_STRING_WARNINGS_OFF
void judge(Findings& f) {
  const auto port = std::to_string(kServerPort);
  if (f.addresses.empty())
    f.problems.push_back("this device has no IPv4 network to announce itself on");
  if (f.tcp.blocked())
    f.problems.push_back("TCP port " + port + " is taken by " + ownersText(f.tcp) +
                         ": quit it, or Skiffline cannot receive");
  if (f.udp.blocked())
    f.problems.push_back("UDP port " + port + " is taken by " + ownersText(f.udp) +
                         ": announcements may go to it instead");
  if (!f.multicastRoute)
    f.problems.push_back(std::string("no route to the group ") + kGroup +
                         ": add one (ip route add 224.0.0.0/4 dev INTERFACE)");
  if (f.firewall.udp == Passage::blocked)
    f.problems.push_back("the firewall blocks UDP " + port +
                         ": devices cannot hear each other (firewall-cmd --add-service=skiffline, "
                         "or ufw allow Skiffline)");
  if (f.firewall.tcp == Passage::blocked)
    f.problems.push_back("the firewall blocks TCP " + port + ": nothing can be sent to this device");
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

std::string verdictOf(const Findings& f, std::chrono::seconds wait) {
  if (!f.problems.empty()) {
    std::string text = "Verdict: not ready: " + f.problems.front();
    for (std::size_t i = 1; i < f.problems.size(); ++i) text += "; " + f.problems[i];
    return text + ".";
  }
  if (f.heard.empty())
    return "Verdict: this device is ready, but no device answered within " +
           std::to_string(wait.count()) +
           " s: check that the other one runs Skiffline or a compatible app, on this network, "
           "with UDP and TCP port 53317 open (or add it by its address).";
  return "Verdict: all is well: this device is ready and " + std::to_string(f.heard.size()) +
         (f.heard.size() == 1 ? " device answered." : " devices answered.");
}

void printLines(std::ostream& out, const Findings& f, std::chrono::seconds wait) {
  out << "Interfaces this device announces on:\n";
  if (!f.interfaceError.empty()) out << "  (cannot list them: " << f.interfaceError << ")\n";
  if (f.addresses.empty()) out << "  none (no IPv4 address but loopback)\n";
  for (const auto& a : f.addresses)
    out << "  " << a.interface << "  " << a.address << "  broadcast "
        << (a.broadcast.empty() ? std::string("none") : a.broadcast) << "\n";
  out << portLine("TCP", "server", f.tcp) << "\n";
  out << portLine("UDP", "discovery", f.udp) << "\n";
  out << "Multicast route to " << kGroup << ": "
      << (f.multicastRoute ? "yes, from " + *f.multicastRoute : std::string("none")) << "\n";
  out << "Devices heard within " << wait.count() << " s: " << f.heard.size() << "\n";
  for (const auto& d : f.heard)
    out << "  " << logSafe(d.alias) << "  " << d.ip << ":" << d.port << "\n";
  out << "Firewall: " << (f.firewall.active ? "active" : "none active") << "; UDP "
      << kServerPort << " " << passageText(f.firewall.udp) << ", TCP " << kServerPort << " "
      << passageText(f.firewall.tcp) << "\n";
  for (const auto& finding : f.firewall.findings) out << "  " << finding << "\n";
  out << verdictOf(f, wait) << std::endl;
}

boost::json::object portJson(const PortCheck& check) {
  boost::json::array owners;
  for (const auto& owner : check.owners)
    owners.push_back({{"pid", owner.pid}, {"program", owner.program}});
  return {{"free", check.owners.empty()}, {"bySkiffline", check.bySkiffline()},
          {"holders", std::move(owners)}};
}

void printJson(std::ostream& out, const Findings& f, std::chrono::seconds wait) {
  boost::json::array addresses;
  for (const auto& a : f.addresses)
    addresses.push_back({{"interface", a.interface},
                         {"address", a.address},
                         {"broadcast", a.broadcast.empty() ? boost::json::value(nullptr)
                                                           : boost::json::value(a.broadcast)}});
  boost::json::array heard;
  for (const auto& d : f.heard)
    heard.push_back({{"alias", logSafe(d.alias)}, {"ip", d.ip}, {"port", d.port},
                     {"fingerprint", logSafe(d.fingerprint)}});
  boost::json::array findings;
  for (const auto& finding : f.firewall.findings) findings.push_back(boost::json::value(finding));
  boost::json::array problems;
  for (const auto& problem : f.problems) problems.push_back(boost::json::value(problem));
  const boost::json::object report{
      {"interfaces", std::move(addresses)},
      {"tcp", portJson(f.tcp)},
      {"udp", portJson(f.udp)},
      {"multicastRoute", f.multicastRoute ? boost::json::value(*f.multicastRoute)
                                          : boost::json::value(nullptr)},
      {"wait", wait.count()},
      {"devices", std::move(heard)},
      {"firewall", {{"active", f.firewall.active},
                    {"udp", passageText(f.firewall.udp)},
                    {"tcp", passageText(f.firewall.tcp)},
                    {"findings", std::move(findings)}}},
      {"problems", std::move(problems)},
      {"ok", f.problems.empty()},
      {"verdict", verdictOf(f, wait)},
  };
  out << boost::json::serialize(report) << std::endl;
}

}  // namespace

int runDoctorCommand(const DoctorCommand& command, std::ostream& out, std::ostream& err) {
  if (!command.verbose) log::silence();
  Findings f;
  f.addresses = announcedAddresses(f.interfaceError);
  // Read before this command listens itself, which would hold the UDP port a while.
  f.tcp.owners = portOwners(PortProtocol::tcp, kServerPort);
  f.udp.owners = portOwners(PortProtocol::udp, kServerPort);
  f.multicastRoute = multicastRoute();
  f.firewall = inspectFirewalls(kServerPort);
  const auto heard = listenForDevices(command.wait, command.alias);
  if (!heard) {
    err << "\nskiffline doctor: interrupted" << std::endl;
    return kExitInterrupted;
  }
  f.heard = *heard;
  judge(f);
  if (command.json) {
    printJson(out, f, command.wait);
  } else {
    printLines(out, f, command.wait);
  }
  return f.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace skiffline::cli
