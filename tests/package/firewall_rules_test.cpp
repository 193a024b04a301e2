// The firewall rules the package ships: a firewalld service and a ufw application profile,
// each read the way its tool reads it (XML; an INI file whose ports are "PORT/PROTO|..."),
// and the ufw profile kept as a configuration file, which an upgrade leaves alone once changed.

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/command.hpp"

namespace skiffline::test {
namespace {

namespace pt = boost::property_tree;

constexpr const char* kFirewalldService = "usr/lib/firewalld/services/skiffline.xml";
constexpr const char* kUfwProfile = "etc/ufw/applications.d/skiffline";

using PortSet = std::set<std::pair<std::string, std::string>>;  // (protocol, port)
const PortSet kSkifflinePorts{{"tcp", "53317"}, {"udp", "53317"}};

TEST_F(Package, ShipsTheFirewalldServiceAndTheUfwProfile) {
  const auto listing = runCommand("dpkg-deb -c " + shellQuote(deb().string()));
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  for (const std::string path : {kFirewalldService, kUfwProfile})
    EXPECT_NE(listing.output.find(" ./" + path + "\n"), std::string::npos) << path;

  const auto control = runCommand("dpkg-deb -I " + shellQuote(deb().string()) + " conffiles");
  EXPECT_EQ(control.exitCode, 0) << control.output;
  EXPECT_EQ(control.output, std::string("/") + kUfwProfile + "\n");
}

TEST_F(Package, TheFirewalldServiceOpensUdpAndTcp53317) {
  pt::ptree document;
  pt::read_xml((root() / kFirewalldService).string(), document);
  ASSERT_EQ(document.size(), 1u) << "one root element";
  const auto& service = document.get_child("service");
  EXPECT_FALSE(service.get<std::string>("short", "").empty());
  EXPECT_FALSE(service.get<std::string>("description", "").empty());
  PortSet ports;
  for (const auto& [name, child] : service) {
    // firewalld refuses a service with elements it does not know; these are the ones used.
    EXPECT_TRUE(name == "short" || name == "description" || name == "port" || name == "<xmlattr>")
        << name;
    if (name == "port")
      ports.emplace(child.get<std::string>("<xmlattr>.protocol"),
                    child.get<std::string>("<xmlattr>.port"));
  }
  EXPECT_EQ(ports, kSkifflinePorts);
}

TEST_F(Package, TheUfwProfileNamedSkifflineOpensUdpAndTcp53317) {
  pt::ptree profile;
  pt::read_ini((root() / kUfwProfile).string(), profile);
  ASSERT_EQ(profile.size(), 1u) << "one application";
  ASSERT_EQ(profile.begin()->first, "Skiffline");
  const auto& application = profile.begin()->second;
  EXPECT_FALSE(application.get<std::string>("title", "").empty());
  EXPECT_FALSE(application.get<std::string>("description", "").empty());
  PortSet ports;
  std::istringstream list(application.get<std::string>("ports", ""));
  for (std::string entry; std::getline(list, entry, '|');) {
    const auto slash = entry.find('/');
    ASSERT_NE(slash, std::string::npos) << entry;
    ports.emplace(entry.substr(slash + 1), entry.substr(0, slash));
  }
  EXPECT_EQ(ports, kSkifflinePorts);
}

}  // namespace
}  // namespace skiffline::test
