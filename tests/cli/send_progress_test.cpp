// What `skiffline send` prints while several files are under way at once: each file's line once,
// in the order the files end, and on a terminal one bar, for one file at a time.

#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "cli/send_progress.hpp"

namespace skiffline {
namespace {

// The event the sender tells when file `id` is as given.
void tell(SendProgress& progress, const std::string& id, const std::string& name, FileStatus status,
          std::uint64_t bytes = 0) {
  const TransferFile file{.name = name, .size = 2'000, .status = status, .bytes = bytes};
  progress.apply(TransferFileChanged{id, file});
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
  tell(progress, "1", "a.bin", FileStatus::sending);
  tell(progress, "2", "b.bin", FileStatus::sending);
  tell(progress, "2", "b.bin", FileStatus::sending, 1'000);
  tell(progress, "2", "b.bin", FileStatus::finished, 2'000);
  tell(progress, "1", "a.bin", FileStatus::sending, 1'500);
  tell(progress, "1", "a.bin", FileStatus::finished, 2'000);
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

// What reaches the output: the text as it is flushed, and how many flushes.
class FlushedText : public std::stringbuf {
 public:
  std::string flushed;
  int flushes = 0;

 protected:
  int sync() override {
    flushed = str();
    ++flushes;
    return 0;
  }
};

// Off a terminal, with a loop to flush from, the lines of many files go out together, soon
// after the first of them, not one write per line; the summary goes at once, all before it.
TEST(SendProgress, PlainLinesGoOutTogetherSoonAfterTheFirst) {
  boost::asio::io_context loop;
  FlushedText output;
  std::ostream out(&output);
  SendProgress progress(out, false, loop.get_executor());
  for (int i = 0; i < 100; ++i) {
    tell(progress, std::to_string(i), "f" + std::to_string(i), FileStatus::sending);
    tell(progress, std::to_string(i), "f" + std::to_string(i), FileStatus::finished, 2'000);
  }
  EXPECT_EQ(output.flushes, 0);
  const auto started = std::chrono::steady_clock::now();
  loop.run_one();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(output.flushes, 1);
  EXPECT_EQ(count(output.flushed, "\n"), 200);
  EXPECT_TRUE(output.flushed.ends_with("Sent f99 (2.0 kB)\n"));

  tell(progress, "last", "last", FileStatus::sending);
  Transfer transfer{.peerAlias = "Peer"};
  transfer.files.put("last", TransferFile{.status = FileStatus::finished});
  progress.summary(transfer);
  EXPECT_EQ(output.flushes, 2);
  EXPECT_TRUE(output.flushed.ends_with("Sending last (2.0 kB)\n1 of 1 files sent to Peer\n"))
      << output.flushed;
  loop.run();  // the cancelled timer's turn: nothing more is written
  EXPECT_EQ(output.flushes, 2);
}

}  // namespace
}  // namespace skiffline
