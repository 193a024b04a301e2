#include "store/trusted_devices.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace skiffline {
namespace {

const std::string kA(64, 'A');
const std::string kB(64, 'B');

TEST(VerificationCode, IsTheSameOnBothSidesAndDiffersForAnotherPair) {
  EXPECT_EQ(verificationCode(kA, kB), verificationCode(kB, kA));
  EXPECT_NE(verificationCode(kA, kB), verificationCode(kA, std::string(64, 'C')));
  const auto code = verificationCode(kA, kB);
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], ' ');
}

TEST(TrustedDevices, AreKeptByFingerprintPrivatelyAndForgottenByAlias) {
  testing::TempDir dir;
  {
    TrustedDevices trusted(dir.path());
    EXPECT_TRUE(trusted.empty());
    trusted.trust({.fingerprint = kA, .alias = "Alice"});
    trusted.trust({.fingerprint = kB, .alias = "Bob"});
    trusted.trust({.fingerprint = kA, .alias = "Alice's laptop"});  // renamed, not doubled
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / kTrustedFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  TrustedDevices again(dir.path());
  ASSERT_EQ(again.devices().size(), 2u);
  EXPECT_EQ(again.withFingerprint(kA)->alias, "Alice's laptop");
  EXPECT_EQ(again.withAlias("BOB")->fingerprint, kB);
  EXPECT_FALSE(again.withAlias("Alice"));
  EXPECT_EQ(again.remove("bob"), 1u);
  EXPECT_EQ(again.remove("bob"), 0u);
  EXPECT_FALSE(TrustedDevices(dir.path()).withFingerprint(kB));
}

TEST(TrustedDevices, ADamagedFileTrustsNobodyAndIsMovedAsideWhenOneIsTrusted) {
  testing::TempDir dir;
  std::ofstream(dir.path() / kTrustedFileName) << R"({"devices":[{"fingerprint":)";
  TrustedDevices trusted(dir.path());
  EXPECT_TRUE(trusted.empty());
  EXPECT_NE(trusted.problem().find("trusted.json is not valid JSON"), std::string::npos);
  trusted.trust({.fingerprint = kA, .alias = "Alice"});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "trusted.json.damaged"));
  EXPECT_TRUE(TrustedDevices(dir.path()).withFingerprint(kA));
}

TEST(TrustedDevices, EntriesThatAreNoFingerprintAreLeftOut) {
  testing::TempDir dir;
  std::ofstream(dir.path() / kTrustedFileName)
      << R"({"devices":[{"fingerprint":"abc","alias":"x"},{"fingerprint":")" + kA +
             R"(","alias":"Alice"},5]})";
  const TrustedDevices trusted(dir.path());
  ASSERT_EQ(trusted.devices().size(), 1u);
  EXPECT_EQ(trusted.devices()[0].alias, "Alice");
}

}  // namespace
}  // namespace skiffline
