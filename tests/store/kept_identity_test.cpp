#include "store/kept_identity.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "security/security_service.hpp"
#include "store/json_file.hpp"
#include "support/temp_dir.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(KeptIdentity, IsMadeOnceKeptPrivateAndTheSameAtEveryLaterRead) {
  testing::TempDir dir;
  const auto folder = dir.path() / "skiffline";
  EXPECT_FALSE(readKeptIdentity(folder).identity);

  std::string problem;
  const auto made = keptOrNewIdentity(folder, problem);
  EXPECT_TRUE(problem.empty());
  EXPECT_NE(made.server.certificateHash, made.device.certificateHash);
  EXPECT_EQ(modeOf(folder / kIdentityFileName), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);

  const auto again = keptOrNewIdentity(folder, problem);
  EXPECT_EQ(again.server, made.server);
  EXPECT_EQ(again.device, made.device);
  // The fingerprint is not taken from the file: it is the certificate's.
  EXPECT_EQ(again.device.certificateHash, calculateHashOfCertificate(made.device.certificate));
}

// A file put together from parts of two identities, or missing a part, is no identity: it is
// reported, moved aside, and a new one made in its place.
TEST(KeptIdentity, AKeyThatIsNotItsCertificatesIsRefusedAndMovedAside) {
  testing::TempDir dir;
  std::string problem;
  const auto made = keptOrNewIdentity(dir.path(), problem);
  const auto file = dir.path() / kIdentityFileName;
  auto object = readJsonFile(file).object;
  object["server"].as_object()["privateKey"] = made.device.privateKey;
  std::ofstream(file) << boost::json::serialize(object);

  const auto read = readKeptIdentity(dir.path());
  EXPECT_FALSE(read.identity);
  EXPECT_NE(read.problem.find("does not hold two usable key pairs"), std::string::npos);

  const auto fresh = keptOrNewIdentity(dir.path(), problem);
  EXPECT_FALSE(problem.empty());
  EXPECT_NE(fresh.server.certificateHash, made.server.certificateHash);
  EXPECT_TRUE(fs::exists(dir.path() / "identity.json.damaged"));
  EXPECT_EQ(modeOf(file), 0600u);
}

}  // namespace
}  // namespace skiffline
