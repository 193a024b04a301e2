// What `skiffline send` and `receive` print while files are under way: a line per file (or a
// JSON record) on the results stream, or one live line for the whole transfer on the status
// stream, and the last line with the time, the speed and the files that did not go.

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "cli/send_progress.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

// The event the sender tells when file `id` is as given.
void tell(SendProgress& progress, const std::string& id, const std::string& name, FileStatus status,
          std::uint64_t bytes = 0, const std::string& error = {}) {
  const TransferFile file{.name = name, .size = 2'000, .status = status, .bytes = bytes,
                          .error = error, .path = "/in/" + name};
  progress.apply(TransferFileChanged{id, file});
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The transfer as the sender tells it when it begins: `files` files of 2,000 bytes.
Transfer transferOf(std::size_t files) {
  Transfer transfer{.peerAlias = "Kitchen PC", .peerAddress = "10.0.0.5"};
  for (std::size_t i = 0; i < files; ++i)
    transfer.files.put(std::to_string(i), TransferFile{.size = 2'000});
  transfer.totalBytes = 2'000 * files;
  return transfer;
}

// The files of `transfer` as they ended, for its last line.
void ended(Transfer& transfer, const std::vector<FileStatus>& statuses) {
  for (std::size_t i = 0; i < statuses.size(); ++i)
    transfer.files.put(std::to_string(i), TransferFile{.size = 2'000, .status = statuses[i]});
  transfer.state = endStateOf(transfer.files);
}

struct Printed {
  std::string results;
  std::string status;
};

// a and b start; b moves and ends first; then a moves and ends; then the last line.
Printed overlappingSends(bool live, bool eachFile, bool json = false) {
  std::ostringstream results;
  std::ostringstream status;
  SendProgress progress({.results = results, .status = status, .live = live,
                         .eachFile = eachFile, .json = json},
                        TransferDirection::outgoing);
  auto transfer = transferOf(2);
  progress.apply(TransferChanged{transfer});
  tell(progress, "0", "a.bin", FileStatus::sending);
  tell(progress, "1", "b.bin", FileStatus::sending);
  tell(progress, "1", "b.bin", FileStatus::sending, 1'000);
  tell(progress, "1", "b.bin", FileStatus::finished, 2'000);
  tell(progress, "0", "a.bin", FileStatus::sending, 1'500);
  tell(progress, "0", "a.bin", FileStatus::finished, 2'000);
  ended(transfer, {FileStatus::finished, FileStatus::finished});
  progress.summary(transfer);
  return {results.str(), status.str()};
}

const std::regex kSummary(
    R"(2 of 2 files \(4\.0 kB\) sent to Kitchen PC in [0-9]+\.[0-9] s, [0-9.]+ [kMG]?B/s\n)");

TEST(SendProgress, PlainLinesTellEachFileOnceInTheOrderThingsHappen) {
  const auto [results, status] = overlappingSends(false, true);
  const std::string lines = "Sent b.bin (2.0 kB)\nSent a.bin (2.0 kB)\n";
  ASSERT_TRUE(results.starts_with(lines)) << results;
  EXPECT_TRUE(std::regex_match(results.substr(lines.size()), kSummary)) << results;
  // No redraws and no status: nothing was waited for and nothing failed.
  EXPECT_EQ(status, "");
}

TEST(SendProgress, ATerminalHasOneLiveLineForTheWholeTransfer) {
  const auto [results, status] = overlappingSends(true, false);
  // No line per file: only the last line is a result.
  EXPECT_TRUE(std::regex_match(results, kSummary)) << results;
  // Every draw replaces the one before: the status stream never ends a line.
  EXPECT_EQ(status.find('\n'), std::string::npos) << status;
  EXPECT_TRUE(status.starts_with("\r\033[K0 of 2 files  0 B of 4.0 kB")) << status;
  EXPECT_NE(status.find("a.bin"), std::string::npos) << status;
  // Taken off before the last line is written.
  EXPECT_TRUE(status.ends_with("\r\033[K")) << status;
}

// Failed and skipped files: said on the status stream as they fail, and named, in words, in
// the last line; beyond the first few they are counted.
TEST(SendProgress, TheLastLineNamesTheFilesThatDidNotGoAndWhy) {
  std::ostringstream resultsStream;
  std::ostringstream statusStream;
  SendProgress progress(
      {.results = resultsStream, .status = statusStream, .live = true, .eachFile = false},
      TransferDirection::outgoing);
  auto transfer = transferOf(8);
  progress.apply(TransferChanged{transfer});
  tell(progress, "0", "good.bin", FileStatus::sending);
  tell(progress, "0", "good.bin", FileStatus::finished, 2'000);
  const std::string boost =
      "The upload broke off: Connection reset by peer [system:104 at "
      "/usr/include/boost/asio/detail/reactive_socket_send_op.hpp:93:5 in function 'f']";
  for (int i = 1; i < 7; ++i) {
    tell(progress, std::to_string(i), "bad" + std::to_string(i), FileStatus::sending);
    tell(progress, std::to_string(i), "bad" + std::to_string(i), FileStatus::failed, 0, boost);
  }
  tell(progress, "7", "unwanted.txt", FileStatus::skipped);
  std::vector<FileStatus> statuses(8, FileStatus::failed);
  statuses.front() = FileStatus::finished;
  statuses.back() = FileStatus::skipped;
  ended(transfer, statuses);
  progress.summary(transfer);
  const auto results = resultsStream.str();
  const auto status = statusStream.str();

  EXPECT_EQ(count(status, "Failed bad1: The upload broke off: Connection reset by peer\n"), 1)
      << status;
  EXPECT_EQ(status.find("system:"), std::string::npos) << status;
  EXPECT_TRUE(std::regex_match(
      results,
      std::regex(R"(1 of 8 files \(2\.0 kB\) sent to Kitchen PC in [0-9.]+ s, [^;]+; not sent: )"
                 R"(bad1 \(The upload broke off: Connection reset by peer\), bad2 \([^)]+\), )"
                 R"(bad3 \([^)]+\), bad4 \([^)]+\), bad5 \([^)]+\) and 2 more\n)")))
      << results;
}

// A send that never began (the device unreachable, busy or declining) draws no live line: its
// files end unsent without moving, and the reason has a line of its own.
TEST(SendProgress, NothingIsDrawnForASendThatNeverBegan) {
  std::ostringstream results;
  std::ostringstream status;
  SendProgress progress({.results = results, .status = status, .live = true, .eachFile = false},
                        TransferDirection::outgoing);
  auto transfer = transferOf(2);
  progress.apply(TransferChanged{transfer});
  tell(progress, "0", "a.bin", FileStatus::skipped);
  tell(progress, "1", "b.bin", FileStatus::skipped);
  ended(transfer, {FileStatus::skipped, FileStatus::skipped});
  transfer.state = TransferState::failed;
  transfer.message = "Could not reach the device: Network is unreachable";
  progress.summary(transfer);
  EXPECT_EQ(status.str(), "");
  // The files are not listed as not sent: the reason is the transfer's.
  EXPECT_EQ(results.str(), "0 of 2 files (0 B) sent to Kitchen PC\n");
}

TEST(SendProgress, JsonRecordsOnePerFileAndOneAtTheEnd) {
  const auto [results, status] = overlappingSends(false, true, true);
  std::istringstream lines(results);
  std::vector<boost::json::object> records;
  for (std::string line; std::getline(lines, line);)
    records.push_back(boost::json::parse(line).as_object());
  ASSERT_EQ(records.size(), 3u) << results;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].at("event").as_string(), "file");
    EXPECT_EQ(records[i].at("status").as_string(), "sent");
    EXPECT_EQ(records[i].at("name").as_string(), i == 0 ? "b.bin" : "a.bin");
    EXPECT_EQ(records[i].at("size").to_number<std::uint64_t>(), 2'000u);
  }
  const auto& end = records[2];
  EXPECT_EQ(end.at("event").as_string(), "end");
  EXPECT_EQ(end.at("direction").as_string(), "send");
  EXPECT_EQ(end.at("state").as_string(), "done");
  EXPECT_EQ(end.at("peer").as_string(), "Kitchen PC");
  EXPECT_EQ(end.at("address").as_string(), "10.0.0.5");
  EXPECT_EQ(end.at("files").to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(end.at("done").to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(end.at("failed").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(end.at("skipped").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(end.at("bytes").to_number<std::uint64_t>(), 4'000u);
  EXPECT_GE(end.at("milliseconds").to_number<std::int64_t>(), 0);
  EXPECT_TRUE(end.at("message").is_null());
}

// Received files are told by where they were saved.
TEST(SendProgress, ReceivedFilesAreSavedLinesAndRecords) {
  for (const bool json : {false, true}) {
    std::ostringstream results;
    std::ostringstream status;
    SendProgress progress({.results = results, .status = status, .json = json},
                          TransferDirection::incoming);
    tell(progress, "0", "photo.jpg", FileStatus::sending);
    tell(progress, "0", "photo.jpg", FileStatus::finished, 2'000);
    if (json) {
      const auto record = boost::json::parse(results.str()).as_object();
      EXPECT_EQ(record.at("status").as_string(), "saved");
      EXPECT_EQ(record.at("path").as_string(), "/in/photo.jpg");
    } else {
      EXPECT_EQ(results.str(), "Saved /in/photo.jpg (2.0 kB)\n");
    }
  }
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
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(SendProgress, PlainLinesGoOutTogetherSoonAfterTheFirst) {
  boost::asio::io_context loop;
  FlushedText output;
  std::ostream out(&output);
  std::ostringstream status;
  SendProgress progress(
      {.results = out, .status = status, .eachFile = true, .loop = loop.get_executor()},
      TransferDirection::outgoing);
  for (int i = 0; i < 100; ++i) {
    tell(progress, std::to_string(i), "f" + std::to_string(i), FileStatus::sending);
    tell(progress, std::to_string(i), "f" + std::to_string(i), FileStatus::finished, 2'000);
  }
  EXPECT_EQ(output.flushes, 0);
  const auto started = std::chrono::steady_clock::now();
  loop.run_one();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(output.flushes, 1);
  EXPECT_EQ(count(output.flushed, "\n"), 100);
  EXPECT_TRUE(output.flushed.ends_with("Sent f99 (2.0 kB)\n"));

  tell(progress, "last", "last", FileStatus::sending);
  tell(progress, "last", "last", FileStatus::finished, 2'000);
  Transfer transfer{.peerAlias = "Peer"};
  transfer.files.put("last", TransferFile{.size = 2'000, .status = FileStatus::finished});
  progress.summary(transfer);
  EXPECT_EQ(output.flushes, 2);
  EXPECT_TRUE(std::regex_search(output.flushed,
                                std::regex("Sent last \\(2\\.0 kB\\)\n1 of 1 files \\(2\\.0 kB\\) "
                                           "sent to Peer in [0-9.]+ s")))
      << output.flushed;
  loop.run();  // the cancelled timer's turn: nothing more is written
  EXPECT_EQ(output.flushes, 2);
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace
}  // namespace skiffline
