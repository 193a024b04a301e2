// Why the server could not start, in words: a port held by another program (named as /proc
// shows it, the holder a real process in a namespace of the test's own), a refused port, and
// anything else.

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "server/start_failure.hpp"
#include "support/netns.hpp"
#include "support/whole_process.hpp"
#include "util/port_owners.hpp"

namespace skiffline::test {
namespace {

constexpr std::uint16_t kPort = 53317;

// What binding the port fails with, as the server's own bind fails.
std::exception_ptr bindFailure() {
  try {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::tcp::v4(), kPort);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(StartFailure, APortTakenNamesTheProgramHoldingIt) {
  SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  Netns netns("start");
  netns.spawn({"python3", "-c",
               "import socket, time\n"
               "s = socket.socket(); s.bind(('0.0.0.0', 53317)); s.listen()\n"
               "time.sleep(60)\n"});
  std::vector<PortOwner> owners;
  ASSERT_TRUE(eventually(
      [&] {
        netns.run([&] { owners = portOwners(PortProtocol::tcp, kPort); });
        return !owners.empty();
      },
      kProcessPatience));
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].program, "python3");
  StartFailure explained;
  netns.run([&] {
    const auto failure = bindFailure();
    ASSERT_TRUE(failure);
    explained = explainStartFailure(failure, kPort);
  });
  EXPECT_EQ(explained.kind, StartFailure::Kind::portTaken);
  EXPECT_EQ(explained.cause,
            "Port 53317 is taken by python3 (process " + std::to_string(owners[0].pid) + ").");
  EXPECT_EQ(explained.remedy,
            "Quit that program, or make it use another port, then start Skiffline again.");
  // Nothing holds the UDP port there.
  netns.run([&] { EXPECT_TRUE(portOwners(PortProtocol::udp, kPort).empty()); });
}

struct Case {
  const char* name;
  std::exception_ptr failure;
  StartFailure::Kind kind;
  const char* cause;
};

TEST(StartFailure, RefusedAndOtherFailuresAreSaidPlainly) {
  const Case cases[] = {
      {"refused",
       std::make_exception_ptr(boost::system::system_error(
           boost::system::error_code(EACCES, boost::system::system_category()), "bind")),
       StartFailure::Kind::permission,
       "This device may not open port 53317 (permission denied)."},
      {"not permitted",
       std::make_exception_ptr(boost::system::system_error(
           boost::system::error_code(EPERM, boost::system::system_category()), "bind")),
       StartFailure::Kind::permission,
       "This device may not open port 53317 (permission denied)."},
      {"other", std::make_exception_ptr(std::runtime_error("no key pair")),
       StartFailure::Kind::other, "The server could not start: no key pair."},
  };
  for (const auto& c : cases) {
    const auto explained = explainStartFailure(c.failure, kPort);
    EXPECT_EQ(explained.kind, c.kind) << c.name;
    EXPECT_EQ(explained.cause, c.cause) << c.name;
    EXPECT_FALSE(explained.remedy.empty()) << c.name;
  }
}

}  // namespace
}  // namespace skiffline::test
