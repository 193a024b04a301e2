#include <gtest/gtest.h>

#include "discovery/multicast_sockets.hpp"
#include "support/netns.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;

constexpr auto kChildLimit = 10s;

TEST(Netns, ThreadRunsInsideItsNamespace) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::NetnsPair pair;
  std::vector<std::string> names;
  pair.a().run([&] {
    for (const auto& networkInterface : listSystemInterfaces()) {
      names.push_back(networkInterface.name);
    }
  });
  EXPECT_EQ(names, (std::vector<std::string>{"lo", std::string(test::NetnsPair::kInterface)}));
}

TEST(Netns, ChildProcessRunsInsideItsNamespace) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::NetnsPair pair;
  test::Netns alone("alone");
  const std::vector<std::string> showVeth{"ip", "link", "show", "dev",
                                          std::string(test::NetnsPair::kInterface)};

  const pid_t inPair = pair.a().spawn(showVeth);
  EXPECT_EQ(pair.a().wait(inPair, kChildLimit), 0);
  const pid_t inLoneNamespace = alone.spawn(showVeth);
  EXPECT_NE(alone.wait(inLoneNamespace, kChildLimit), 0);
}

TEST(Netns, ChildThatOutlivesItsLimitIsEnded) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  test::Netns netns("sleeper");
  const pid_t sleeper = netns.spawn({"sleep", "60"});
  EXPECT_EQ(netns.wait(sleeper, 100ms), -1);
}

}  // namespace
}  // namespace skiffline
