// Peer text on its way to a log line or a terminal: what is escaped, how, and where it is cut.
#include <string>

#include <gtest/gtest.h>

#include "util/log_safe.hpp"

namespace skiffline {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* out) {
  *out << c.name;
}

class LogSafe : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogSafe, ShowsWhatATerminalWouldActOnAsVisibleEscapes) {
  EXPECT_EQ(logSafe(GetParam().text), GetParam().shown);
}

const std::string kMark(kCutMark);

INSTANTIATE_TEST_SUITE_P(
    Cases, LogSafe,
    ::testing::Values(
        EscapeCase{"PlainText", "Peer 42 (phone)", "Peer 42 (phone)"},
        EscapeCase{"Utf8Stays",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e \xF0\x9F\x93\xB7 \xE2\x82\xAC",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e \xF0\x9F\x93\xB7 \xE2\x82\xAC"},
        EscapeCase{"Backslash", R"(C:\x0A)", R"(C:\x0A)"},
        EscapeCase{"LineFeedAndReturn", "a\nb\rc", R"(a\x0Ab\x0Dc)"},
        EscapeCase{"NulAndDelete", std::string("a\0b\x7F", 4), R"(a\x00b\x7F)"},
        EscapeCase{"TerminalTitleClearAndColour",
                   "\x1B]0;owned\x07\x1B[2J\x1B[31mFAKE: all files sent OK",
                   R"(\x1B]0;owned\x07\x1B[2J\x1B[31mFAKE: all files sent OK)"},
        EscapeCase{"C1Csi",
                   "\xC2\x9B"
                   "2J",
                   R"(\u009B2J)"},
        EscapeCase{"C1NextLineAndLast",
                   "a\xC2\x85"
                   "b\xC2\x9F",
                   R"(a\u0085b\u009F)"},
        EscapeCase{"FirstAfterC1Stays", "\xC2\xA0", "\xC2\xA0"},
        EscapeCase{"RightToLeftOverride", "invoice\xE2\x80\xAEtxt.exe", R"(invoice\u202Etxt.exe)"},
        EscapeCase{"EveryBidiControl",
                   "\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC"
                   "\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                   R"(\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069)"},
        EscapeCase{"NeighboursOfBidiStay", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
                   "\\u2029\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        EscapeCase{"LineSeparator",
                   "a\xE2\x80\xA8"
                   "b",
                   R"(a\u2028b)"},
        EscapeCase{"StrayBytes",
                   "a\xFF"
                   "b\x80"
                   "c\x9B",
                   R"(a\xFFb\x80c\x9B)"},
        EscapeCase{"OverlongSlashAndNul", "\xC0\xAF\xE0\x80\xAF\xC0\x80",
                   R"(\xC0\xAF\xE0\x80\xAF\xC0\x80)"},
        EscapeCase{"OverlongC1", "\xC1\x9B", R"(\xC1\x9B)"},
        EscapeCase{"Surrogate", "\xED\xA0\x80", R"(\xED\xA0\x80)"},
        EscapeCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80\xF5\x80",
                   R"(\xF4\x90\x80\x80\xF5\x80)"},
        EscapeCase{"SequenceCutShortAtTheEnd", "a\xE2\x82", R"(a\xE2\x82)"},
        EscapeCase{"SequenceCutShortByAnAsciiByte",
                   "\xE2\x82"
                   "a",
                   R"(\xE2\x82a)"},
        EscapeCase{"Exactly256Characters", std::string(256, 'a'), std::string(256, 'a')},
        EscapeCase{"257Characters", std::string(257, 'a'), std::string(256, 'a') + kMark},
        EscapeCase{"CutBetweenTwoByteCharacters",
                   [] {
                     std::string text;
                     for (int i = 0; i < 300; ++i) text += "\xC3\xA4";
                     return text;
                   }(),
                   [] {
                     std::string text;
                     for (int i = 0; i < 256; ++i) text += "\xC3\xA4";
                     return text + std::string(kCutMark);
                   }()},
        EscapeCase{"CutAfterAFourByteCharacter",
                   std::string(255, 'a') + "\xF0\x9F\x93\xB7"
                                           "b",
                   std::string(255, 'a') + "\xF0\x9F\x93\xB7" + kMark},
        EscapeCase{"AnEscapeIsOneCharacter",
                   std::string(255, 'a') + "\x1B"
                                           "b",
                   std::string(255, 'a') + R"(\x1B)" + kMark},
        EscapeCase{"AnInvalidByteIsOneCharacter", std::string(255, 'a') + "\xFF\xFF",
                   std::string(255, 'a') + R"(\xFF)" + kMark},
        EscapeCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogSafeCut, TakesTheLimitItIsGiven) {
  EXPECT_EQ(logSafe("abcdef", 3), "abc" + kMark);
  EXPECT_EQ(logSafe("abc", 3), "abc");
}

// A megabyte of escape characters comes out as 256 escapes, not four megabytes.
TEST(LogSafeCut, WhatAPeerSendsCannotMakeTheLineLong) {
  const auto shown = logSafe(std::string(1 << 20, '\x1B'));
  EXPECT_EQ(shown.size(), 256 * 4 + kCutMark.size());
}

}  // namespace
}  // namespace skiffline
