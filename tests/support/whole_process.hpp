#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
// The bytes of every file below `folder` (hidden partial files of uploads under way included).
std::uintmax_t bytesBelow(const std::filesystem::path& folder);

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

// A file as a peer offers it in a prepare-upload.
struct OfferedFile {
  std::string id;
  std::string name;
  std::int64_t size = 0;
};

// What the prepare-upload answered: its status, and for a 200 the session and the tokens by
// file id (files the receiver did not accept have none).
struct PreparedFiles {
  unsigned status = 0;
  std::string sessionId;
  std::map<std::string, std::string> tokens;
  // The upload URL of a file of the session.
  std::string uploadUrl(const std::string& ip, const std::string& fileId) const;
};

// Opens a session for `files` with a prepare-upload (v2) from `peer`, as a peer named "peer".
PreparedFiles prepareFiles(const Netns& peer, const std::string& ip,
                           const std::vector<OfferedFile>& files);

// Opens a session for one text file of `size` bytes named `fileName` with a prepare-upload
// from `peer`, and gives the query of its upload ("?sessionId=...&fileId=f1&token=...").
// Fails the test (and gives "") when the server refuses.
std::string prepareOneFile(const Netns& peer, const std::string& ip, const std::string& fileName,
                           std::size_t size);

}  // namespace skiffline::test
