// `skiffline doctor`, the real program in network namespaces: with the port free and a device
// to hear, with TCP 53317 taken by another program, and with an nftables rule of the namespace
// dropping UDP 53317; and how it reads nftables rulesets that real `nft` made, case by case.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/doctor_firewall.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace asio = boost::asio;
using cli::Passage;

const auto kPatience = std::chrono::duration_cast<std::chrono::milliseconds>(kProcessPatience);

// Where a doctor's transcript is left for people to read.
std::filesystem::path transcriptPath(const std::string& name) {
  const auto folder = std::filesystem::current_path() / "test-artefacts";
  std::filesystem::create_directories(folder);
  return folder / name;
}

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
    _network = std::make_unique<NetnsPair>();
  }

  // Runs the doctor in namespace a; its transcript is also saved as `name`.
  std::pair<int, std::string> doctor(const std::vector<std::string>& more, const std::string& name) {
    std::vector<std::string> arguments{"doctor", "--wait", "3"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ProgramInNetns program(_network->a(), SKIFFLINE_ENTRY_POINT, arguments, _home.path());
    const int status = program.waitForExit();
    std::ofstream(transcriptPath(name)) << "$ skiffline doctor --wait 3\n"
                                        << program.output() << "(exit " << status << ")\n";
    return {status, program.output()};
  }

  std::unique_ptr<NetnsPair> _network;
  TemporaryFolder _home;
  TemporaryFolder _peerHome;
};

TEST_F(Doctor, AllIsWellWithThePortFreeAndADeviceHeard) {
  ProgramInNetns peer(_network->b(), SKIFFLINE_ENTRY_POINT, {"--headless", "--alias", "kitchen"},
                      _peerHome.path());
  ASSERT_TRUE(eventually([&] { return peer.output().find("Running with no window") !=
                                      std::string::npos; },
                         kProcessPatience))
      << peer.output();
  const auto [status, output] = doctor({}, "doctor-good.txt");
  EXPECT_EQ(status, 0) << output;
  for (const auto& line : {
           "  " + std::string(NetnsPair::kInterface) + "  " + _network->addressA() +
               "/24  broadcast " + _network->broadcastAddress() + "\n",
           std::string("TCP port 53317 (server): free\n"),
           std::string("UDP port 53317 (discovery): free\n"),
           "Multicast route to 224.0.0.167: yes, from " + _network->addressA() + "\n",
           std::string("Devices heard within 3 s: 1\n"),
           "  kitchen  " + _network->addressB() + ":53317\n",
       })
    EXPECT_NE(output.find(line), std::string::npos) << line << "in:\n" << output;
  EXPECT_TRUE(output.ends_with("Verdict: all is well: this device is ready and 1 device "
                               "answered.\n"))
      << output;
}

TEST_F(Doctor, NamesWhoTakesTheTcpPortAndFails) {
  NetnsLoop loop(_network->a());
  const auto holder = loop.run([]() -> asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        co_await asio::this_coro::executor, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 53317));
    co_return acceptor;
  }());
  const auto [status, output] = doctor({"--json"}, "doctor-port-taken.json");
  EXPECT_EQ(status, 1) << output;
  const auto report = boost::json::parse(output).as_object();
  EXPECT_FALSE(report.at("ok").as_bool());
  const auto& tcp = report.at("tcp").as_object();
  EXPECT_FALSE(tcp.at("free").as_bool());
  ASSERT_EQ(tcp.at("holders").as_array().size(), 1u) << output;
  const auto& holderOf = tcp.at("holders").as_array().at(0).as_object();
  EXPECT_EQ(holderOf.at("pid").as_int64(), ::getpid());
  EXPECT_TRUE(report.at("udp").as_object().at("free").as_bool());
  EXPECT_NE(std::string(report.at("verdict").as_string())
                .find("TCP port 53317 is taken by " +
                      std::string(holderOf.at("program").as_string()) + " (process " +
                      std::to_string(::getpid()) + ")"),
            std::string::npos)
      << output;
  loop.run([](auto held) -> asio::awaitable<void> {
    held->close();
    co_return;
  }(holder));
}

TEST_F(Doctor, SeesAnNftablesRuleDroppingUdpAndFails) {
  const auto rules = runIn(_network->a(),
                           "nft add table inet skiffline_test && nft add chain inet skiffline_test "
                           "input '{ type filter hook input priority 0; policy accept; }' && "
                           "nft add rule inet skiffline_test input udp dport 53317 drop");
  ASSERT_EQ(rules.exitCode, 0) << rules.output;
  ProgramInNetns peer(_network->b(), SKIFFLINE_ENTRY_POINT, {"--headless"}, _peerHome.path());
  const auto [status, output] = doctor({}, "doctor-blocked.txt");
  EXPECT_EQ(status, 1) << output;
  for (const std::string line : {
           "Firewall: active; UDP 53317 blocked, TCP 53317 open\n",
           "  nftables: UDP 53317 is blocked (table inet skiffline_test, chain input)\n",
           "  nftables: TCP 53317 gets in\n",
       })
    EXPECT_NE(output.find(line), std::string::npos) << line << "in:\n" << output;
  EXPECT_NE(output.find("\nVerdict: not ready: the firewall blocks UDP 53317"), std::string::npos)
      << output;
}

// A ruleset made by real nft, and what it does to UDP and TCP 53317.
struct RulesetCase {
  const char* name;
  const char* rules;  // the body of chain input (policy first)
  Passage udp;
  Passage tcp;
};

void PrintTo(const RulesetCase& c, std::ostream* out) {
  *out << c.name;
}

class NftRulesets : public ::testing::TestWithParam<RulesetCase> {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }
};

TEST_P(NftRulesets, DecideWhether53317GetsIn) {
  Netns netns("doctor");
  const auto& c = GetParam();
  TemporaryFolder folder;
  const auto file = folder.path() / "rules.nft";
  std::ofstream(file) << "table inet t {\n  chain input {\n    type filter hook input priority 0;\n"
                      << c.rules << "\n  }\n}\n";
  const auto loaded = runIn(netns, "nft -f " + shellQuote(file.string()));
  ASSERT_EQ(loaded.exitCode, 0) << loaded.output;
  const auto listing = runIn(netns, "nft -j list ruleset");
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  const auto verdict = cli::judgeNftRuleset(listing.output, 53317);
  ASSERT_TRUE(verdict) << listing.output;
  EXPECT_TRUE(verdict->hasInputChains);
  EXPECT_EQ(verdict->udp, c.udp) << listing.output;
  EXPECT_EQ(verdict->tcp, c.tcp) << listing.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NftRulesets,
    ::testing::Values(
        RulesetCase{"AcceptingPolicy", "policy accept;", Passage::open, Passage::open},
        RulesetCase{"DroppingPolicy", "policy drop;\n ct state established,related accept\n"
                                      " iif lo accept",
                    Passage::blocked, Passage::blocked},
        RulesetCase{"DroppingPolicyWithThePortsOpen",
                    "policy drop;\n ct state established,related accept\n"
                    " udp dport 53317 accept\n tcp dport { 22, 53317 } accept",
                    Passage::open, Passage::open},
        RulesetCase{"OnlyTcpOpen", "policy drop;\n tcp dport 53317 accept", Passage::blocked,
                    Passage::open},
        RulesetCase{"UdpDropped", "policy accept;\n udp dport 53317 drop", Passage::blocked,
                    Passage::open},
        RulesetCase{"RangeRejected", "policy accept;\n tcp dport 50000-60000 reject",
                    Passage::open, Passage::blocked},
        RulesetCase{"TransportHeaderDropped",
                    "policy accept;\n meta l4proto udp th dport 53317 drop", Passage::blocked,
                    Passage::open},
        RulesetCase{"OtherPortsDropped", "policy accept;\n tcp dport 22 drop\n udp dport 53 drop",
                    Passage::open, Passage::open},
        RulesetCase{"EverythingDroppedByARule", "policy accept;\n drop", Passage::blocked,
                    Passage::blocked}),
    [](const ::testing::TestParamInfo<RulesetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace skiffline::test
