#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfers/transfer_text.hpp"
#include "support/manual_clock.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;

// Units step by 1,000. The pair around 999,950 guards the rounding: 999,949 shows as 999.9 kB, but
// one byte more would round to "1000.0 kB", so it has to move up to 1.0 MB.
TEST(TransferText, BytesInDecimalUnits) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1234, "1.2 kB"},
      {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},
      {20'000'000, "20.0 MB"},
      {4'100'000'000, "4.1 GB"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(transfer_text::bytes(count), text) << count;
  EXPECT_EQ(transfer_text::speed(412'700.4), "412.7 kB/s");
}

// 200 s is 3 × 60 + 20, and 7,500 s is 2 × 3,600 + 5 × 60; zero still gets a text.
TEST(TransferText, DurationsInTheirLargestUnits) {
  EXPECT_EQ(transfer_text::duration(0s), "0 s");
  EXPECT_EQ(transfer_text::duration(45s), "45 s");
  EXPECT_EQ(transfer_text::duration(200s), "3 min 20 s");
  EXPECT_EQ(transfer_text::duration(7500s), "2 h 5 min");
}

TEST(TransferText, TheEndOfAnIncomingTransferIsOneSentence) {
  Transfer transfer{.id = "s", .peerAlias = "Ann", .state = TransferState::done};
  transfer.files.put("a", TransferFile{.status = FileStatus::finished});
  transfer.files.put("b", TransferFile{.status = FileStatus::finished});
  EXPECT_EQ(transfer_text::endNotice(transfer), "Ann sent 2 files");
  transfer.files.setStatus(*transfer.files.positionOf("b"), FileStatus::failed);
  transfer.state = TransferState::doneWithErrors;
  EXPECT_EQ(transfer_text::endNotice(transfer), "Ann: 1 of 2 files failed");
  transfer.files.put("c", TransferFile{.status = FileStatus::skipped});
  EXPECT_EQ(transfer_text::endNotice(transfer), "Ann: 1 of 3 files failed (1 skipped)");
  transfer.files.setStatus(*transfer.files.positionOf("b"), FileStatus::skipped);
  transfer.files.setStatus(*transfer.files.positionOf("a"), FileStatus::skipped);
  transfer.state = TransferState::done;
  EXPECT_EQ(transfer_text::endNotice(transfer), "Ann sent 0 files (3 skipped)");
  transfer.state = TransferState::cancelled;
  EXPECT_EQ(transfer_text::endNotice(transfer), std::nullopt);
  transfer.state = TransferState::done;
  transfer.direction = TransferDirection::outgoing;
  EXPECT_EQ(transfer_text::endNotice(transfer), std::nullopt);
}

// A message is the notice; a long one is cut, never inside a character.
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST(TransferText, AMessageIsItsOwnNoticeAndAnOfferSaysWhoWantsWhat) {
  Transfer transfer{.id = "s", .peerAlias = "Ann", .state = TransferState::done};
  transfer.files.put("m", TransferFile{.status = FileStatus::finished});
  transfer.text = "Lunch?";
  EXPECT_EQ(transfer_text::endNotice(transfer), "Ann: Lunch?");
  transfer.text = std::string(transfer_text::kNoticeTextCharacters - 1, 'x') + "\u00e9\u00e9";
  EXPECT_EQ(transfer_text::endNotice(transfer),
            "Ann: " + std::string(transfer_text::kNoticeTextCharacters - 1, 'x') +
                "\u00e9\u2026");
  EXPECT_EQ(transfer_text::shownText("Lunch?"), "Lunch?");
  EXPECT_EQ(transfer_text::shownText(std::string(5 * transfer_text::kShownTextCharacters, 'y')),
            std::string(transfer_text::kShownTextCharacters, 'y') + "\u2026");
  EXPECT_EQ(transfer_text::offerText("Ann", 1, 14), "Ann wants to send 1 file (14 B)");
  EXPECT_EQ(transfer_text::offerText("Ann", 3, 1'234'567), "Ann wants to send 3 files (1.2 MB)");
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace
}  // namespace skiffline
