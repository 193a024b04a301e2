/*
 * Helpers for tests that run the whole program and talk to it from another namespace with curl.
 * Requests go from curlFrom through runIn to a shell command, and the answer comes back as text
 * whose last line is the HTTP status. statusOf and bodyOf split that text at its last newline, so
 * they fit only results of curlFrom. The prepare functions offer files and keep the session id and
 * tokens that an upload needs.
 */
#include "whole_process.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace skiffline::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "skiffline-app-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  _path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // Errors are dropped, since a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
}

// The condition is checked before the clock, so it runs at least once, and once more after the
// last sleep. A slow condition can overrun `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uintmax_t bytesBelow(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  // An unreadable or absent folder ends the walk, and the total so far is returned.
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    // Kept apart from `error`, so a file that vanishes during the walk is skipped without ending
    // it.
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const auto size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

// Quoted as a whole because two shells read it: the outer one strips this quoting, and the inner
// `sh -c` gets the command line as a single argument.
CommandResult runIn(const Netns& netns, const std::string& commandLine) {
  return runCommand("ip netns exec " + shellQuote(netns.name()) + " sh -c " +
                    shellQuote(commandLine));
}

std::string serverUrl(const std::string& ip, const std::string& path) {
  return "https://" + ip + ":" + std::to_string(kAppPort) + path;
}

CommandResult curlFrom(const Netns& peer, const std::string& arguments) {
  // The single quotes leave \n for curl to expand. -k accepts the server's self-signed
  // certificate.
  return runIn(peer, "curl -sk --max-time 20 -w '\\n%{http_code}' " + arguments);
}

// For "{}\n200" the newline is at 2 and the number is read from 3. Without a newline, npos + 1
// wraps to 0 and the whole text is read; text that is no number gives 0.
unsigned statusOf(const CommandResult& result) {
  const auto lastLine = result.output.rfind('\n');
  return static_cast<unsigned>(std::atoi(result.output.c_str() + lastLine + 1));
}

// Throws when the part before the status line is not JSON, so check the status first.
boost::json::value bodyOf(const CommandResult& result) {
  return boost::json::parse(result.output.substr(0, result.output.rfind('\n')));
}

void waitForServer(const Netns& peer, const std::string& ip) {
  const bool up = eventually(
      [&] { return statusOf(curlFrom(peer, serverUrl(ip, "/api/skiffline/v2/info"))) == 200; },
      kProcessPatience);
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // the failure itself.
  ASSERT_TRUE(up) << "no HTTPS server on " << ip;
}

// `fileName` is pasted into the JSON as it is, so it must not contain quotes, backslashes or
// control characters. Returns a query string to append to the upload path, or an empty one after
// recording a failure.
std::string prepareOneFile(const Netns& peer, const std::string& ip, const std::string& fileName,
                           std::size_t size) {
  const std::string request =
      R"({"info":{"alias":"peer","fingerprint":"abc"},"files":{"f1":{"id":"f1","fileName":")" +
      fileName + R"(","size":)" + std::to_string(size) + R"(,"fileType":"text/plain"}}})";
  const auto prepared =
      curlFrom(peer, "-X POST -H 'content-type: application/json' -d " + shellQuote(request) + " " +
                         serverUrl(ip, "/api/skiffline/v2/prepare-upload"));
  EXPECT_EQ(statusOf(prepared), 200u) << prepared.output;
  if (statusOf(prepared) != 200u) return {};
  const auto answer = bodyOf(prepared).as_object();
  return "?sessionId=" + std::string(answer.at("sessionId").as_string()) +
         "&fileId=f1&token=" + std::string(answer.at("files").at("f1").as_string());
}

std::string PreparedFiles::uploadUrl(const std::string& ip, const std::string& fileId) const {
  const auto token = tokens.find(fileId);
  // An id without a token still gives a URL, with the token left empty.
  return serverUrl(ip, "/api/skiffline/v2/upload?sessionId=" + sessionId + "&fileId=" + fileId +
                           "&token=" + (token == tokens.end() ? std::string() : token->second));
}

// Names are escaped by the serializer here. A refusal is no test failure: the caller gets the
// status, with the session id and tokens empty.
PreparedFiles prepareFiles(const Netns& peer, const std::string& ip,
                           const std::vector<OfferedFile>& files) {
  boost::json::object offered;
  for (const auto& file : files) {
    offered[file.id] = boost::json::object{{"id", file.id},
                                           {"fileName", file.name},
                                           {"size", file.size},
                                           {"fileType", "application/octet-stream"}};
  }
  const boost::json::object body{
      {"info", boost::json::object{{"alias", "peer"}, {"fingerprint", "PEER"}}},
      {"files", offered}};
  const auto answer = curlFrom(peer, "-X POST -d " + shellQuote(boost::json::serialize(body)) +
                                         " " + serverUrl(ip, "/api/skiffline/v2/prepare-upload"));
  PreparedFiles prepared;
  prepared.status = statusOf(answer);
  if (prepared.status != 200) return prepared;
  const auto parsed = bodyOf(answer).as_object();
  prepared.sessionId = std::string(parsed.at("sessionId").as_string());
  // Tokens are taken from the answer, not from `files`, so an offered file the server left out has
  // none.
  for (const auto& [id, token] : parsed.at("files").as_object())
    prepared.tokens[std::string(id)] = std::string(token.as_string());
  return prepared;
}

}  // namespace skiffline::test
