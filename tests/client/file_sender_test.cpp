// The sending client against our own receive side on a real TLS port. Small peers that answer
// as other receivers might (one with only the first version of the routes, one that declines,
// one that never answers) are in file_sender_peers_test.cpp, file_sender_offer_test.cpp and
// upload_pipelining_test.cpp.
#include "file_sender_fixture.hpp"

namespace skiffline::testing {
namespace {

TEST_F(FileSenderTest, SendsFilesAndAFolderTreeThatArriveByteIdentical) {
  const auto note = source("note.txt", 1'000);
  const auto one = source("album/one.jpg", 3'000'000, 2);
  const auto two = source("album/deep/two.jpg", 70'000, 3);
  // A name the receiver has already: it takes the next free one.
  std::ofstream(destination() + "/note.txt") << "older";
  auto sending = sender({note.string(), (fs::path(_sources) / "album").string()}, port());
  const auto transfer = run(*sending);

  EXPECT_EQ(transfer.state, TransferState::done) << transfer.message;
  EXPECT_EQ(transfer.doneBytes, transfer.totalBytes);
  EXPECT_TRUE(sameBytes(readFile(destination() + "/note-2.txt"), readFile(note.string())));
  EXPECT_EQ(readFile(destination() + "/note.txt"), "older");
  EXPECT_TRUE(sameBytes(readFile(destination() + "/album/one.jpg"), readFile(one.string())));
  EXPECT_TRUE(sameBytes(readFile(destination() + "/album/deep/two.jpg"), readFile(two.string())));
  // What the receiver heard about the sender: our own description.
  EXPECT_TRUE(_receiveLog->contains("Saving album/deep/two.jpg to " + destination() +
                                    "/album/deep/two.jpg"));
}

// A thousand tokens make a prepare answer longer than any other answer a peer gives.
TEST_F(FileSenderTest, AThousandFilesInOneSessionAllArrive) {
  constexpr int kFiles = 1'000;
  for (int i = 0; i < kFiles; ++i)
    source("many/f" + std::to_string(i), 16, static_cast<unsigned>(i));
  auto sending = sender({(fs::path(_sources) / "many").string()}, port());
  const auto transfer = run(*sending);

  EXPECT_EQ(transfer.state, TransferState::done) << transfer.message;
  EXPECT_EQ(
      std::distance(fs::directory_iterator(destination() + "/many"), fs::directory_iterator()),
      kFiles);
}

TEST_F(FileSenderTest, ABusyReceiverEndsTheTransferWithItsWord) {
  prepare({{"f1", "other.txt"}});  // someone else's session is open
  auto sending = sender({source("a.txt", 10).string()}, port());
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.state, TransferState::failed);
  EXPECT_EQ(transfer.message, "The device is busy with another transfer");
  EXPECT_EQ(transferFiles(transfer.files).front().second.status, FileStatus::skipped);
}

TEST_F(FileSenderTest, AFileThatChangesFailsAloneAndTheRestGoOn) {
  const auto first = source("first.bin", 100'000, 1);
  const auto changing = source("changing.bin", 200'000, 2);
  const auto last = source("last.bin", 50'000, 3);
  auto sending = sender({first.string(), changing.string(), last.string()}, port());
  fs::resize_file(changing, 1'000);  // after it was offered
  const auto transfer = run(*sending);

  EXPECT_EQ(transfer.state, TransferState::doneWithErrors);
  std::vector<FileStatus> statuses;
  for (const auto& [id, file] : transferFiles(transfer.files)) statuses.push_back(file.status);
  EXPECT_EQ(statuses,
            (std::vector{FileStatus::finished, FileStatus::failed, FileStatus::finished}));
  EXPECT_TRUE(sameBytes(readFile(destination() + "/last.bin"), readFile(last.string())));
  EXPECT_FALSE(fs::exists(destination() + "/changing.bin")) << "the receiver kept a partial file";
  EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()), 2)
      << "the receiver kept a partial file under a hidden name";
  EXPECT_TRUE(eventually([](const auto& now) { return !now->session; }))
      << "the receiver's session did not end";
}

// A large file goes a piece at a time, the next read on a worker while one goes out when there
// is one to read on: either way it arrives whole, and one cut short while it is sent fails
// alone and leaves nothing at the receiver.
TEST_F(FileSenderTest, ALargeFileArrivesWholeAndOneCutShortWhileSentFailsAlone) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read on the loop");
    WorkerPool reads({.threads = 1});
    const SenderOptions options{.bufferBytes = 4096, .reads = ahead ? &reads : nullptr};
    const auto odd = source("odd.bin", 1'000'003, 1);   // no whole number of pieces
    const auto even = source("even.bin", 4 * 4096, 2);  // the least read ahead
    const auto cut = source("cut.bin", 8 << 20, 3);
    auto sending = sender({odd.string(), even.string(), cut.string()}, port(), options);
    // Cut short once its upload is under way.
    std::jthread cutter([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const auto now = state();
        for (const auto row : now && now->session ? now->session->files : FileTable{}) {
          if (row.name() == "cut.bin" && row.status() == FileStatus::sending) {
            fs::resize_file(cut, 1 << 20);
            return;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto transfer = run(*sending);
    cutter.request_stop();
    cutter.join();

    EXPECT_EQ(transfer.state, TransferState::doneWithErrors);
    EXPECT_EQ(transfer.files.transfer(transfer.files.at(2).id()).error,
              "The upload broke off: the file got shorter while it was sent");
    EXPECT_TRUE(sameBytes(readFile(destination() + "/odd.bin"), readFile(odd.string())));
    EXPECT_TRUE(sameBytes(readFile(destination() + "/even.bin"), readFile(even.string())));
    EXPECT_TRUE(eventually([&](const auto& now) {
      return !now->session &&
             std::distance(fs::directory_iterator(destination()), fs::directory_iterator()) == 2;
    })) << "the receiver kept a partial file";
    fs::remove(destination() + "/odd.bin");
    fs::remove(destination() + "/even.bin");
  }
}

// What stands at a file's path by the time it is sent, after it was offered.
struct Swap {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& other)> make;
  const char* error;
};

void PrintTo(const Swap& swap, std::ostream* out) {
  *out << swap.name;
}

class FileSenderSwaps : public FileSenderTest, public ::testing::WithParamInterface<Swap> {};

// Neither a link (which could lead anywhere) nor a FIFO (whose open would wait for a writer,
// holding up the loop with every transfer on it) is sent in the file's place.
TEST_P(FileSenderSwaps, AFileSwappedAfterItWasOfferedFailsAloneAndTheRestGoOn) {
  const auto swapped = source("swapped.bin", 4'000, 1);
  const auto other = source("other.bin", 4'000, 2);
  const auto last = source("last.bin", 5'000, 3);
  auto sending = sender({swapped.string(), last.string()}, port());
  fs::remove(swapped);
  GetParam().make(swapped, other);
  const auto transfer = run(*sending);

  EXPECT_EQ(transfer.state, TransferState::doneWithErrors);
  const auto& files = transfer.files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(transferFiles(files).front().second.status, FileStatus::failed);
  EXPECT_EQ(transferFiles(files).front().second.error, GetParam().error);
  EXPECT_EQ(transferFiles(files)[1].second.status, FileStatus::finished);
  EXPECT_TRUE(sameBytes(readFile(destination() + "/last.bin"), readFile(last.string())));
  EXPECT_FALSE(fs::exists(destination() + "/swapped.bin")) << "the receiver kept a partial file";
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, FileSenderSwaps,
    ::testing::Values(
        Swap{"Fifo", [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0600); },
             "The file changed since it was offered"},
        Swap{"LinkToAnotherFile",
             [](const fs::path& file, const fs::path& other) { fs::create_symlink(other, file); },
             "The file changed since it was offered"},
        Swap{"Folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
             "The file changed since it was offered"},
        Swap{"Gone", [](const fs::path&, const fs::path&) {}, "The file is no longer there"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSenderTest, CancelCutsTheUploadAndTheReceiverKeepsNothing) {
  const auto big = source("big.bin", 40'000'000);
  auto sending = sender({big.string(), source("next.txt", 5).string()}, port());
  // The first report comes with the first chunk; later ones come 100 ms apart, by which
  // time a fast loopback could have carried the whole file.
  sending->onEvent([&](const TransferEvent& event) {
    const auto* file = std::get_if<TransferFileChanged>(&event);
    if (file && file->file.bytes > 0) sending->cancel();
  });
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.state, TransferState::cancelled);
  EXPECT_TRUE(eventually([](const auto& now) { return !now->session; }))
      << "the cancel did not reach the receiver";
  // Nor under the hidden name it was written under.
  EXPECT_TRUE(eventually([&](const auto&) { return fs::is_empty(destination()); }));
}

// Files of one name from two folders: the receiver names them in the order offered, also when
// the uploads run at once.
TEST_F(FileSenderTest, SameNamedFilesArriveUnderTheNamesTheirOrderGives) {
  const auto first = source("a/x.txt", 20'000, 1);
  const auto second = source("b/x.txt", 30'000, 2);
  auto sending = sender({first.string(), second.string()}, port(), {.uploadsAtOnce = 2});
  EXPECT_EQ(run(*sending).state, TransferState::done);
  EXPECT_TRUE(sameBytes(readFile(destination() + "/x.txt"), readFile(first.string())));
  EXPECT_TRUE(sameBytes(readFile(destination() + "/x-2.txt"), readFile(second.string())));
}

// A cancel while several uploads are under way cuts them all: what the receiver keeps is whole
// files that were done before it, nothing cut off, and its session ends.
TEST_F(FileSenderTest, ACancelAmongSeveralUploadsLeavesOnlyWholeFiles) {
  for (int i = 0; i < 6; ++i)
    source("set/f" + std::to_string(i), 3'000'000, static_cast<unsigned>(i));
  auto sending = sender({(fs::path(_sources) / "set").string()}, port(),
                        {.uploadsAtOnce = 3, .bytesAtOnce = 16'000'000});
  sending->onEvent([&](const TransferEvent& event) {
    const auto* changed = std::get_if<TransferFileChanged>(&event);
    if (changed != nullptr && changed->file.bytes > 0) sending->cancel();
  });
  EXPECT_EQ(run(*sending).state, TransferState::cancelled);
  EXPECT_TRUE(eventually([](const auto& now) { return !now->session; }));
  // The uploads cut off remove what they wrote as they end.
  const auto onlyWholeFiles = [&](const auto&) {
    std::error_code ec;
    for (const auto& kept : fs::directory_iterator(destination() + "/set", ec)) {
      const auto source = fs::path(_sources) / "set" / kept.path().filename();
      if (!fs::exists(source) ||
          !sameBytes(readFile(kept.path().string()), readFile(source.string())))
        return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(onlyWholeFiles)) << "a file was left cut off";
}

// The receiver shows a session's files in the order they were offered, whichever upload reaches
// it first: the offer it accepted and the session it ended list them as the sender does, every
// file finished and named as given.
TEST_F(FileSenderTest, TheReceiverListsFilesInTheOrderOfferedWhileSeveralUploadsRun) {
  for (int i = 0; i < 12; ++i)
    source("set/f" + std::to_string(i), 1'000 + 7'000 * static_cast<std::size_t>(i % 4),
           static_cast<unsigned>(i));
  auto sending = sender({(fs::path(_sources) / "set").string()}, port(), {.uploadsAtOnce = 4});
  struct Seen {
    std::vector<std::string> accepted;  // file ids, as the accepted session lists them
    std::vector<std::pair<std::string, FileStatus>> ended;
  };
  auto seen = std::make_shared<Seen>();
  const auto listed = [](const ReceiveSessionState& session) {
    std::vector<std::string> ids;
    for (const auto& [id, file] : receivingFiles(session.files)) ids.push_back(id);
    return ids;
  };
  core.runOnCore([&] {
    receiveController().session().onEvent([seen, listed](const ReceiveEvent& event) {
      if (const auto* accepted = std::get_if<SessionAccepted>(&event))
        seen->accepted = listed(accepted->session);
      if (const auto* ended = std::get_if<SessionEnded>(&event)) {
        for (const auto& [id, file] : receivingFiles(ended->session.files))
          seen->ended.emplace_back(id, file.status);
      }
    });
  });
  const auto transfer = run(*sending);
  ASSERT_EQ(transfer.state, TransferState::done) << transfer.message;
  ASSERT_TRUE(eventually([](const auto& now) { return !now->session; }));
  std::vector<std::string> offered;
  for (const auto& [id, file] : transferFiles(transfer.files)) offered.push_back(id);
  EXPECT_EQ(core.runOnCore([&] { return seen->accepted; }), offered);
  const auto ended = core.runOnCore([&] { return seen->ended; });
  ASSERT_EQ(ended.size(), offered.size());
  for (std::size_t i = 0; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i].first, offered[i]);
    EXPECT_EQ(ended[i].second, FileStatus::finished) << i;
  }
  for (const auto& [id, file] : transferFiles(transfer.files))
    EXPECT_TRUE(sameBytes(readFile(destination() + "/" + file.name),
                          readFile((fs::path(_sources) / file.name).string())))
        << file.name;
}

// A receiver that holds fewer connections from one address than the sender has lanes closes
// the others at once: the lanes that get none leave their files to those that did, and every
// file arrives; none fails for the cap.
TEST_F(FileSenderTest, LanesBeyondTheReceiversConnectionCapLeaveTheirFilesToTheOthers) {
  auto capped = options();
  capped.http.maxConnectionsPerAddress = 2;
  startService(capped);
  for (int i = 0; i < 10; ++i)
    source("capped/f" + std::to_string(i), 5'000, static_cast<unsigned>(i));
  auto sending = sender({(fs::path(_sources) / "capped").string()}, port(), {.uploadsAtOnce = 6});
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.state, TransferState::done) << transfer.message;
  for (const auto& [id, file] : transferFiles(transfer.files)) {
    EXPECT_EQ(file.status, FileStatus::finished) << file.name << ": " << file.error;
    EXPECT_TRUE(sameBytes(readFile(destination() + "/" + file.name),
                          readFile((fs::path(_sources) / file.name).string())));
  }
}

// A peer with a route table of its own, on a real TLS port.

// What `--text` may send: UTF-8, up to its limit; the rest is refused before anything is sent.
TEST(OfferedText, IsOneTextFileWhosePreviewIsTheMessage) {
  const auto offered = offeredText("gr\u00fc\u00df dich");
  EXPECT_EQ(offered.dto.fileName, kTextMessageName);
  EXPECT_EQ(offered.dto.fileType, FileType::text);
  EXPECT_EQ(offered.dto.size, 11);
  EXPECT_EQ(offered.dto.preview, "gr\u00fc\u00df dich");
  EXPECT_EQ(offered.content, offered.dto.preview);
  EXPECT_NO_THROW(offeredText(std::string(kMaxTextMessageBytes, 'x')));
  EXPECT_THROW(offeredText(std::string(kMaxTextMessageBytes + 1, 'x')), BadTextMessage);
  EXPECT_THROW(offeredText("cut \xc3"), BadTextMessage);
  EXPECT_THROW(offeredText("overlong \xc0\xaf"), BadTextMessage);
}

}  // namespace
}  // namespace skiffline::testing
