// What `skiffline send` prints while several files are under way at once: each file's line once,
// in the order the files end, and on a terminal one bar, for one file at a time.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/send_progress.hpp"

namespace skiffline {
namespace {

TransferFile file(const std::string& name, FileStatus status) {
  return TransferFile{.name = name, .size = 2'000, .status = status};
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// a and b start; b moves and ends first; then a moves and ends.
std::string overlappingSends(bool terminal) {
  std::ostringstream out;
  SendProgress progress(out, terminal);
  progress.fileChanged("1", file("a.bin", FileStatus::sending));
  progress.fileChanged("2", file("b.bin", FileStatus::sending));
  progress.moved("2", 1'000);
  progress.fileChanged("2", file("b.bin", FileStatus::finished));
  progress.moved("1", 1'500);
  progress.fileChanged("1", file("a.bin", FileStatus::finished));
  return out.str();
}

TEST(SendProgress, PlainLinesTellEachFileOnceInTheOrderThingsHappen) {
  EXPECT_EQ(overlappingSends(false),
            "Sending a.bin (2.0 kB)\nSending b.bin (2.0 kB)\nSent b.bin (2.0 kB)\n"
            "Sent a.bin (2.0 kB)\n");
}

TEST(SendProgress, ATerminalBarFollowsOneFileWhileTheOtherEndsBesideIt) {
  const auto shown = overlappingSends(true);
  EXPECT_EQ(count(shown, "Sent b.bin"), 1) << shown;
  EXPECT_EQ(count(shown, "Sent a.bin"), 1) << shown;
  // b's progress is not drawn: the bar is a's, and comes back under b's line at 0 B, then moves.
  EXPECT_EQ(count(shown, "b.bin ["), 0) << shown;
  EXPECT_LT(shown.find("Sent b.bin"), shown.rfind("a.bin [")) << shown;
  EXPECT_NE(shown.find("1.5 kB of 2.0 kB"), std::string::npos) << shown;
  // Nothing is left drawn after the last line.
  EXPECT_TRUE(shown.ends_with("Sent a.bin (2.0 kB)\n")) << shown;
}

}  // namespace
}  // namespace skiffline
