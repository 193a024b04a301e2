#include "model/fingerprint.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace skiffline {
namespace {

struct FingerprintCase {
  const char* name;
  std::string text;
  bool canonical;
  std::string shortForm;
};

const std::string kHex64 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// A peer's text is kept as it came, whatever it is; only ours is canonical for sure.
TEST(Fingerprint, KeepsThePeersTextAndSaysWhetherItIsCanonical) {
  const FingerprintCase cases[] = {
      {"certificate hash", kHex64, true, "0123456789ABCDEF"},
      {"lower-case digits", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       false, "0123456789abcdef"},
      {"one digit short", kHex64.substr(1), false, "123456789ABCDEF0"},
      {"a name, not digits", "kitchen-pc", false, "kitchen-pc"},
      {"empty", "", false, ""},
      {"bytes past the short form", kHex64 + "\n\x1b[2J", false, "0123456789ABCDEF"},
  };
  for (const auto& c : cases) {
    const Fingerprint fingerprint(c.text);
    EXPECT_EQ(fingerprint.text(), c.text) << c.name;
    EXPECT_EQ(fingerprint.canonical(), c.canonical) << c.name;
    EXPECT_EQ(fingerprint.shortForm(), c.shortForm) << c.name;
    EXPECT_TRUE(fingerprint.matches(c.text)) << c.name;
  }
}

// Peers compare fingerprints as text, so the digits' case counts here too.
TEST(Fingerprint, TwoAreTheSameOnlyWhenTheirTextsAreByteForByte) {
  const Fingerprint upper(kHex64);
  std::string lower = kHex64;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(upper, Fingerprint(kHex64));
  EXPECT_NE(upper, Fingerprint(lower));
  EXPECT_FALSE(upper.matches(lower));
  EXPECT_LT(Fingerprint("A"), Fingerprint("B"));
}

}  // namespace
}  // namespace skiffline
