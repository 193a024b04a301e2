/*
 * Makes a key and certificate with the openssl command in a temporary directory, reads both into
 * memory and deletes the directory. The result is kept for the life of the process.
 */
#include "test_identity.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "command.hpp"

namespace skiffline::test {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TestIdentity generate() {
  auto dir = std::filesystem::path(makeTempDirectory());
  auto key = dir / "key.pem";
  auto cert = dir / "cert.pem";
  auto result = runCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=skiffline-test"
      " -keyout " +
      shellQuote(key.string()) + " -out " + shellQuote(cert.string()));
  if (result.exitCode != 0) throw std::runtime_error("openssl req failed: " + result.output);
  // Both files have to be read before the directory goes.
  TestIdentity identity{readFile(key), readFile(cert)};
  std::filesystem::remove_all(dir);
  return identity;
}

}  // namespace

std::string makeTempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/skiffline-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

const TestIdentity& testIdentity() {
  // If generate() throws, the static stays unset and the next call tries again.
  static const TestIdentity identity = generate();
  return identity;
}

}  // namespace skiffline::test
