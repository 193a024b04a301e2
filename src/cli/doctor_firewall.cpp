#include "cli/doctor_firewall.hpp"
#include "util/gcc12_string_warnings.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>
#include <boost/json/value.hpp>

namespace skiffline::cli {
namespace {

namespace json = boost::json;

struct CommandOutput {
  int status = -1;
  std::string text;
};

// Runs a fixed command line (nothing of the user's in it), its error output dropped.
CommandOutput runFixed(const char* commandLine) {
  CommandOutput result;
  FILE* pipe = ::popen(commandLine, "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    result.text.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Where `program` lies: the administrators' folders first, which a user's PATH often lacks
// although their programs may read without privileges; none when it is nowhere.
std::optional<std::string> locate(const char* program) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = std::string(folder) + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Whether `value` is the text `text`.
bool isText(const json::value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// Whether a match's right side (a number, a set, a range) holds `port`.
bool holdsPort(const json::value& right, std::uint16_t port) {
  if (right.is_int64()) return right.as_int64() == port;
  if (right.is_uint64()) return right.as_uint64() == port;
  if (const auto* object = right.if_object()) {
    if (const auto* set = object->if_contains("set"))
      if (const auto* items = set->if_array())
        for (const auto& item : *items)
          if (holdsPort(item, port)) return true;
    if (const auto* range = object->if_contains("range"))
      if (const auto* bounds = range->if_array(); bounds && bounds->size() == 2 &&
                                                  bounds->at(0).is_int64() &&
                                                  bounds->at(1).is_int64())
        return bounds->at(0).as_int64() <= port && port <= bounds->at(1).as_int64();
  }
  if (const auto* items = right.if_array())
    for (const auto& item : *items)
      if (holdsPort(item, port)) return true;
  return false;
}

// What one rule means for one protocol's `port`: whether it applies, and its verdict.
struct RuleMeaning {
  bool namesPort = false;      // it matches the destination port (of this protocol, or any)
  bool otherProtocol = false;  // it matches a destination port of the other protocol only
  bool matchesOther = false;   // it matches on something else as well
  std::optional<Passage> verdict;
};

RuleMeaning meaningOf(const json::array& expressions, std::string_view protocol,
                      std::uint16_t port) {
  RuleMeaning meaning;
  bool portMismatch = false;
  for (const auto& expression : expressions) {
    const auto* object = expression.if_object();
    if (object == nullptr) continue;
    if (object->contains("accept")) meaning.verdict = Passage::open;
    if (object->contains("drop") || object->contains("reject")) meaning.verdict = Passage::blocked;
    const auto* match = object->if_contains("match");
    if (match == nullptr || !match->is_object()) continue;
    const auto* left = match->as_object().if_contains("left");
    const auto* right = match->as_object().if_contains("right");
    // "meta l4proto udp", as "th dport" rules begin.
    if (const auto* meta = left && left->is_object() ? left->as_object().if_contains("meta")
                                                     : nullptr;
        meta && meta->is_object() && isText(meta->as_object().if_contains("key"), "l4proto")) {
      if (!isText(right, protocol)) meaning.otherProtocol = true;
      continue;
    }
    const auto* payload = left && left->is_object() ? left->as_object().if_contains("payload")
                                                    : nullptr;
    const bool isPort = payload && payload->is_object() &&
                        isText(payload->as_object().if_contains("field"), "dport");
    if (!isPort) {
      meaning.matchesOther = true;
      continue;
    }
    const auto* onProtocol = payload->as_object().if_contains("protocol");
    if (!isText(onProtocol, protocol) && !isText(onProtocol, "th")) {
      meaning.otherProtocol = true;
      continue;
    }
    const auto* op = match->as_object().if_contains("op");
    const bool equal = op == nullptr || isText(op, "==") || isText(op, "in");
    if (right && equal && holdsPort(*right, port)) {
      meaning.namesPort = true;
    } else {
      portMismatch = true;
    }
  }
  if (portMismatch) meaning.namesPort = false, meaning.matchesOther = true;
  return meaning;
}

}  // namespace

std::optional<RulesetVerdict> judgeNftRuleset(std::string_view text, std::uint16_t port) {
  boost::system::error_code ec;
  const auto document = json::parse(text, ec);
  if (ec || !document.is_object() || !document.as_object().contains("nftables")) return std::nullopt;
  const auto* items = document.as_object().at("nftables").if_array();
  if (items == nullptr) return std::nullopt;
  // The input chains with their policies, and the rules of each, in order.
  struct Chain {
    std::string where;
    bool dropsByDefault = false;
    std::vector<const json::array*> rules{};
  };
  std::map<std::string, Chain> chains;
  std::vector<std::string> order;
  const auto keyOf = [](const json::object& object, const char* nameField) {
    return json::value_to<std::string>(object.at("family")) + " " +
           json::value_to<std::string>(object.at("table")) + " " +
           json::value_to<std::string>(object.at(nameField));
  };
  for (const auto& item : *items) {
    const auto* object = item.if_object();
    if (object == nullptr) continue;
    if (const auto* chain = object->if_contains("chain"); chain && chain->is_object()) {
      const auto& c = chain->as_object();
      if (!isText(c.if_contains("hook"), "input") || !c.contains("table")) continue;
      const auto* family = c.if_contains("family");
      if (!isText(family, "ip") && !isText(family, "inet")) continue;
      const auto key = keyOf(c, "name");
      chains[key] = Chain{.where = "table " + json::value_to<std::string>(c.at("family")) + " " +
                                   json::value_to<std::string>(c.at("table")) + ", chain " +
                                   json::value_to<std::string>(c.at("name")),
                          .dropsByDefault = isText(c.if_contains("policy"), "drop")};
      order.push_back(key);
    } else if (const auto* rule = object->if_contains("rule"); rule && rule->is_object()) {
      const auto& r = rule->as_object();
      if (!r.contains("family") || !r.contains("table") || !r.contains("chain")) continue;
      const auto found = chains.find(keyOf(r, "chain"));
      if (found != chains.end() && r.if_contains("expr") && r.at("expr").is_array())
        found->second.rules.push_back(&r.at("expr").as_array());
    }
  }
  RulesetVerdict verdict{.hasInputChains = !order.empty()};
  for (const auto* protocol : {"udp", "tcp"}) {
    auto& passage = std::string_view(protocol) == "udp" ? verdict.udp : verdict.tcp;
    auto& where = std::string_view(protocol) == "udp" ? verdict.udpWhere : verdict.tcpWhere;
    // Every input chain must let it through: one that blocks is enough to block.
    for (const auto& key : order) {
      const auto& chain = chains.at(key);
      std::optional<Passage> decided;
      for (const auto* rule : chain.rules) {
        const auto meaning = meaningOf(*rule, protocol, port);
        if (!meaning.verdict || meaning.otherProtocol || meaning.matchesOther) continue;
        decided = meaning.verdict;  // it names the port, or matches everything
        break;
      }
      if (!decided) decided = chain.dropsByDefault ? Passage::blocked : Passage::open;
      if (*decided == Passage::blocked) {
        passage = Passage::blocked;
        where = chain.where;
        break;
      }
    }
  }
  return verdict;
}

namespace {

std::string portName(std::string_view protocol, std::uint16_t port) {
  return std::string(protocol) + " " + std::to_string(port);
}

// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
void inspectNftables(std::uint16_t port, FirewallReport& report) {
  const auto nft = locate("nft");
  if (!nft) return;
  const auto listing = runFixed((*nft + " -j list ruleset 2>/dev/null").c_str());
  if (listing.status != 0) {
    report.findings.push_back(
        "nftables: its rules cannot be read without privileges (sudo nft list ruleset shows "
        "them)");
    return;
  }
  const auto verdict = judgeNftRuleset(listing.text, port);
  if (!verdict) {
    report.findings.push_back("nftables: its rules could not be read");
    return;
  }
  if (!verdict->hasInputChains) {
    report.findings.push_back("nftables: no rules for incoming packets");
    report.udp = report.udp == Passage::blocked ? Passage::blocked : Passage::open;
    report.tcp = report.tcp == Passage::blocked ? Passage::blocked : Passage::open;
    return;
  }
  report.active = true;
  const auto tell = [&](std::string_view protocol, Passage passage, const std::string& where) {
    report.findings.push_back(
        "nftables: " + portName(protocol, port) +
        (passage == Passage::blocked ? " is blocked (" + where + ")" : " gets in"));
  };
  tell("UDP", verdict->udp, verdict->udpWhere);
  tell("TCP", verdict->tcp, verdict->tcpWhere);
  if (report.udp != Passage::blocked) report.udp = verdict->udp;
  if (report.tcp != Passage::blocked) report.tcp = verdict->tcp;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
void inspectUfw(std::uint16_t port, FirewallReport& report) {
  std::ifstream config("/etc/ufw/ufw.conf");
  if (!config) return;
  bool enabled = false;
  for (std::string line; std::getline(config, line);)
    enabled = enabled || line == "ENABLED=yes";
  if (!enabled) {
    report.findings.push_back("ufw: installed, not enabled");
    return;
  }
  report.active = true;
  std::ifstream rules("/etc/ufw/user.rules");
  if (!rules) {
    report.findings.push_back("ufw: enabled; its rules cannot be read without privileges "
                              "(sudo ufw status shows them; sudo ufw allow Skiffline opens the way)");
    return;
  }
  const std::string text((std::istreambuf_iterator<char>(rules)), {});
  const bool allowed = text.find("allow any " + std::to_string(port)) != std::string::npos ||
                       text.find("dapp_Skiffline") != std::string::npos;
  report.findings.push_back(allowed ? "ufw: enabled, and a rule allows " + std::to_string(port)
                                    : "ufw: enabled, and no rule allows " + std::to_string(port) +
                                          " (sudo ufw allow Skiffline)");
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
void inspectFirewalld(std::uint16_t port, FirewallReport& report) {
  const auto located = locate("firewall-cmd");
  if (!located) return;
  const auto& command = *located;
  if (runFixed((command + " --state >/dev/null 2>&1").c_str()).status != 0) {
    report.findings.push_back("firewalld: installed, not running");
    return;
  }
  report.active = true;
  const auto number = std::to_string(port);
  const bool service =
      runFixed((command + " --query-service=skiffline >/dev/null 2>&1").c_str()).status == 0;
  const bool ports = runFixed((command + " --query-port=" + number + "/udp >/dev/null 2>&1 && " +
                               command + " --query-port=" + number + "/tcp >/dev/null 2>&1")
                                  .c_str())
                         .status == 0;
  report.findings.push_back(service || ports
                                ? "firewalld: running, and lets " + number + " in"
                                : "firewalld: running, and does not let " + number +
                                      " in (sudo firewall-cmd --add-service=skiffline)");
  if (!service && !ports) report.udp = report.tcp = Passage::blocked;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace

// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
FirewallReport inspectFirewalls(std::uint16_t port) {
  FirewallReport report;
  inspectNftables(port, report);
  inspectUfw(port, report);
  inspectFirewalld(port, report);
  if (report.findings.empty()) report.findings.push_back("no firewall found");
  return report;
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace skiffline::cli
