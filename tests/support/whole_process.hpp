#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

#include "command.hpp"
#include "netns.hpp"

// For tests that run a whole program (the window, the headless mode) in a network namespace
// and talk to it as a peer would: with curl from a namespace, through the program's own port.
namespace skiffline::test {

// How long a whole program may take to start (two key pairs, the server) and each awaited
// change to show: a watchdog, not a timing check.
inline constexpr std::chrono::seconds kProcessPatience{45};

// A temporary folder removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

// Waits, polling, until `condition` holds; false after `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

std::string readFile(const std::filesystem::path& path);

// Runs a shell command line inside `netns` (ip netns exec), bounded in time.
CommandResult runIn(const Netns& netns, const std::string& commandLine);

// The port the program serves on.
inline constexpr int kAppPort = 53317;

// "https://ip:53317" + path.
std::string serverUrl(const std::string& ip, const std::string& path);
// curl from `peer`: prints the body, then the status on a last line of its own.
CommandResult curlFrom(const Netns& peer, const std::string& arguments);
unsigned statusOf(const CommandResult& result);
boost::json::value bodyOf(const CommandResult& result);
// Waits until the program's server answers GET /api/skiffline/v2/info (it comes up on the
// core thread while the rest starts); fails the test when it does not.
void waitForServer(const Netns& peer, const std::string& ip);

// Opens a session for one text file of `size` bytes named `fileName` with a prepare-upload
// from `peer`, and gives the query of its upload ("?sessionId=...&fileId=f1&token=...").
// Fails the test (and gives "") when the server refuses.
std::string prepareOneFile(const Netns& peer, const std::string& ip, const std::string& fileName,
                           std::size_t size);

}  // namespace skiffline::test
