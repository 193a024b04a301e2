// The transfers service against the real server: it follows the session and the uploads'
// progress, cancels from this side, and keeps only so many ended transfers.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/https_client.hpp"
#include "transfers/browser_downloads.hpp"
#include "transfers/transfers_service.hpp"

namespace skiffline::testing {
namespace {

class TransfersTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    core.runOnCore([&] {
      _transfers = std::make_unique<TransfersService>(
          core.executor(), clock, receiveController().session(),
          [this](const std::string& sessionId) {
            return receiveController().cancelByUser(sessionId);
          });
      // Follows as the screen does: keeps its own rows and applies what it is told to them.
      _transfers->onChanged([this](TransfersChanges changes) {
        const std::lock_guard lock(_mutex);
        changes.forEach([this](TransfersChanges::Change& change) {
          const auto& id = change.id;
          if (change.kind == RowChangeKind::removed) {
            _removed.insert(id);
            _shown.erase(id);
            return;
          }
          auto& update = change.values;
          if (change.kind == RowChangeKind::added) _newTransfers.insert(id);
          if (!update.filesAnew) {
            for (const auto file : update.transfer.files) _changedFiles[id].emplace(file.id());
          }
          const auto shown = _shown.find(id);
          if (shown == _shown.end() || update.filesAnew) {
            _shown.insert_or_assign(id, std::move(update));
          } else {
            shown->second.absorb(std::move(update));
          }
        });
        ++_published;
      });
    });
  }
  void TearDown() override {
    core.runOnCore([&] {
      _share.reset();
      _transfers.reset();
    });
    ServerTest::TearDown();
  }

  // The transfers as shown, in the order shown, each with a table of its own.
  std::vector<Transfer> latest() {
    const std::lock_guard lock(_mutex);
    std::vector<const TransferUpdate*> order;
    for (const auto& [id, shown] : _shown) order.push_back(&shown);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return listedBefore(*a, *b); });
    std::vector<Transfer> list;
    for (const auto* shown : order) {
      list.push_back(shown->transfer);
      list.back().files = FileTable::copyOf(shown->transfer.files);
    }
    return list;
  }
  // Every file id an update told changed in the transfer (besides the first, which tells all),
  // and whether one told it new.
  std::set<std::string> changedFiles(const std::string& transferId) {
    const std::lock_guard lock(_mutex);
    return _changedFiles[transferId];
  }
  bool toldNew(const std::string& transferId) {
    const std::lock_guard lock(_mutex);
    return _newTransfers.contains(transferId);
  }
  // Waits (bounded) until the latest published list satisfies `condition`.
  bool published(const std::function<bool(const std::vector<Transfer>&)>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition(latest())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<TransfersService> _transfers;
  std::unique_ptr<WebShare> _share;
  std::mutex _mutex;
  std::map<std::string, TransferUpdate> _shown;
  std::set<std::string> _removed;  // told gone by any view
  std::map<std::string, std::set<std::string>> _changedFiles;
  std::set<std::string> _newTransfers;
  int _published = 0;
};

FileStatus statusOf(const Transfer& transfer, const std::string& fileId) {
  return transfer.files.transfer(fileId).status;
}

TEST_F(TransfersTest, FollowsAnIncomingSessionFromPrepareToItsEnd) {
  const auto session = prepare({{"f1", "a.txt"}, {"f2", "b.txt"}}, {{"f2", 2}});
  ASSERT_TRUE(published([](const auto& list) { return list.size() == 1; }));
  auto transfer = latest().front();
  EXPECT_EQ(transfer.id, session.sessionId);
  EXPECT_EQ(transfer.direction, TransferDirection::incoming);
  EXPECT_EQ(transfer.peerAlias, "Sender");
  EXPECT_EQ(transfer.peerAddress, "127.0.0.1");
  EXPECT_EQ(transfer.state, TransferState::active);
  EXPECT_EQ(statusOf(transfer, "f1"), FileStatus::queue);

  EXPECT_EQ(post(uploadTarget(session, "f1"), "a").status, 200u);
  ASSERT_TRUE(published([](const auto& list) {
    return list.size() == 1 && statusOf(list[0], "f1") == FileStatus::finished;
  }));
  EXPECT_EQ(latest()[0].files.transfer("f1").path, destination() + "/a.txt");
  EXPECT_EQ(latest()[0].files.transfer("f1").bytes, 1u);
  // The views say what changed, so the screen redraws only that: the transfer came in new, then
  // its first file changed and its second not yet.
  EXPECT_TRUE(toldNew(session.sessionId));
  EXPECT_EQ(changedFiles(session.sessionId), (std::set<std::string>{"f1"}));
  const auto afterFirst = latest()[0];

  EXPECT_EQ(post(uploadTarget(session, "f2"), "bb").status, 200u);
  ASSERT_TRUE(published(
      [](const auto& list) { return list.size() == 1 && list[0].state == TransferState::done; }));
  EXPECT_EQ(latest()[0].doneBytes, 3u);
  // What a follower was told stays as it was told while the session goes on writing its own
  // files: the follower's rows are its own.
  EXPECT_EQ(statusOf(transfer, "f1"), FileStatus::queue);
  EXPECT_EQ(statusOf(afterFirst, "f1"), FileStatus::finished);
  EXPECT_EQ(statusOf(afterFirst, "f2"), FileStatus::queue);
  EXPECT_EQ(statusOf(latest()[0], "f2"), FileStatus::finished);
  EXPECT_EQ(latest()[0].bytesPerSecond, std::nullopt);
  EXPECT_EQ(changedFiles(session.sessionId), (std::set<std::string>{"f1", "f2"}));
}

// A follower that comes later (a window opened while a session goes on) is told each transfer
// whole, as added, and what changes after that, like the first one.
TEST_F(TransfersTest, AFollowerThatComesLaterIsToldEachTransferWhole) {
  const auto session = prepare({{"f1", "a.txt"}, {"f2", "b.txt"}});
  EXPECT_EQ(post(uploadTarget(session, "f1"), "a").status, 200u);
  ASSERT_TRUE(published([](const auto& list) {
    return list.size() == 1 && statusOf(list[0], "f1") == FileStatus::finished;
  }));
  struct Told {
    RowChangeKind kind;
    bool whole;
    std::map<std::string, FileStatus> files;
  };
  std::mutex mutex;
  std::vector<Told> told;
  core.runOnCore([&] {
    _transfers->onChanged([&](TransfersChanges changes) {
      const std::lock_guard lock(mutex);
      changes.forEach([&](const TransfersChanges::Change& change) {
        Told one{change.kind, change.values.filesAnew, {}};
        for (const auto file : change.values.transfer.files)
          one.files[std::string(file.id())] = file.status();
        told.push_back(std::move(one));
      });
    });
  });
  EXPECT_EQ(post(uploadTarget(session, "f2"), "b").status, 200u);
  ASSERT_TRUE(published(
      [](const auto& list) { return list.size() == 1 && list[0].state == TransferState::done; }));
  ASSERT_TRUE(published([&](const auto&) {
    const std::lock_guard lock(mutex);
    return !told.empty() && told.back().files.contains("f2") &&
           told.back().files.at("f2") == FileStatus::finished;
  }));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(told.front().kind, RowChangeKind::added);
  EXPECT_TRUE(told.front().whole);
  EXPECT_EQ(told.front().files.size(), 2u) << "both files, the one that came and the one to come";
  EXPECT_EQ(told.front().files.at("f1"), FileStatus::finished);
  for (std::size_t i = 1; i < told.size(); ++i) {
    EXPECT_EQ(told[i].kind, RowChangeKind::changed);
    EXPECT_FALSE(told[i].whole);
    EXPECT_FALSE(told[i].files.contains("f1")) << "f1 did not change any more";
  }
}

TEST_F(TransfersTest, CancelHereClosesTheSessionAndCutsItsUpload) {
  const auto session = prepare({{"f1", "big.bin"}, {"f2", "b.txt"}}, {{"f1", 1'000'000}});
  const auto body = randomBytes(1'000'000);
  test::HttpsConnection upload(port());
  upload.sendRaw("POST " + uploadTarget(session, "f1") +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body.substr(0, 300'000));
  ASSERT_TRUE(published(
      [](const auto& list) { return list.size() == 1 && list[0].files.transfer("f1").bytes > 0; }));
  EXPECT_TRUE(core.runOnCore([&] { return _transfers->cancel(session.sessionId); }));
  ASSERT_TRUE(published([](const auto& list) {
    return list.size() == 1 && list[0].state == TransferState::cancelled;
  }));
  EXPECT_EQ(statusOf(latest()[0], "f1"), FileStatus::failed);
  EXPECT_EQ(statusOf(latest()[0], "f2"), FileStatus::skipped);
  // The total agrees with the bars: what came of the cut file still counts.
  EXPECT_GT(latest()[0].files.transfer("f1").bytes, 0u);
  EXPECT_EQ(latest()[0].doneBytes, latest()[0].files.transfer("f1").bytes);
  EXPECT_FALSE(state()->session.has_value());
  EXPECT_TRUE(upload.waitForClose());
  EXPECT_TRUE(eventually([&](const std::optional<ServerState>&) {
    return std::filesystem::is_empty(destination());  // nor its partial file
  }));
  EXPECT_EQ(post(uploadTarget(session, "f2"), "b").status, 409u);
  EXPECT_FALSE(core.runOnCore([&] { return _transfers->cancel(session.sessionId); }))
      << "an ended transfer cannot be cancelled again";
}

// Ends 22 transfers, two more than are kept, so the first must have dropped out of the list.
TEST_F(TransfersTest, KeepsTheNewest20EndedTransfers) {
  std::string first;
  std::string last;
  for (int i = 0; i < 22; ++i) {
    const auto session = prepare({{"f1", "a.txt"}});
    if (i == 0) first = session.sessionId;
    last = session.sessionId;
    EXPECT_EQ(post(uploadTarget(session, "f1"), "a").status, 200u);
    // Each session has to be gone from the server's state before the next `prepare`.
    ASSERT_TRUE(eventually([](const auto& now) { return !now->session; }));
  }
  // The screen's view may trail the server by a turn or two: wait for the newest at its top.
  ASSERT_TRUE(published([&](const auto& list) {
    // The newest stands first, so a full list with `last` at its top means the final transfer has
    // been taken in.
    return list.size() == kEndedTransfersKept && list[0].id == last &&
           list[0].state == TransferState::done;
  }));
  for (const auto& transfer : latest()) EXPECT_NE(transfer.id, first);
}

// What ended transfers keep is bounded in files as well: a peer sending one large session after
// another makes us keep the newest and as many older ones as fit beside it, oldest gone first.
TEST_F(TransfersTest, EndedTransfersKeepNoMoreFilesThanOneLargeSessionBrings) {
  const auto ended = [](const std::string& id, std::size_t files) {
    Transfer transfer{.id = id, .direction = TransferDirection::outgoing,
                      .state = TransferState::done};
    for (std::size_t i = 0; i < files; ++i)
      transfer.files.put(FileDto{.id = std::to_string(i), .fileName = "f"});
    return transfer;
  };
  const std::size_t large = kEndedFilesKept / 2 + 10'000;
  core.runOnCore([&] {
    _transfers->addOutgoing(ended("large-1", large));
    for (int i = 0; i < 5; ++i) _transfers->addOutgoing(ended("small-" + std::to_string(i), 1));
  });
  ASSERT_TRUE(published([](const auto& list) { return list.size() == 6; }));
  core.runOnCore([&] { _transfers->addOutgoing(ended("large-2", large)); });
  ASSERT_TRUE(published([](const auto& list) {
    return list.size() == 6 && list[0].id == "large-2" && list[5].id == "small-0";
  }));
  core.runOnCore([&] { _transfers->addOutgoing(ended("huge", kEndedFilesKept + 1)); });
  ASSERT_TRUE(published([](const auto& list) { return list.size() == 1 && list[0].id == "huge"; }));
}

TEST_F(TransfersTest, OutgoingTransfersAreReportedByTheirSender) {
  bool cancelled = false;
  Transfer outgoing{.id = "out-1", .direction = TransferDirection::outgoing, .peerAlias = "Bob"};
  outgoing.files.put("x", TransferFile{.name = "x.bin", .size = 10});
  outgoing.totalBytes = 10;
  core.runOnCore([&] {
    _transfers->addOutgoing(outgoing, [&] { cancelled = true; });
    auto moved = outgoing.files.transfer("x");
    moved.status = FileStatus::sending;
    moved.bytes = 4;
    _transfers->applyOutgoing("out-1", TransferFileChanged{"x", moved});
  });
  ASSERT_TRUE(
      published([](const auto& list) { return list.size() == 1 && list[0].doneBytes == 4; }));
  EXPECT_TRUE(core.runOnCore([&] { return _transfers->cancel("out-1"); }));
  EXPECT_TRUE(cancelled);
}

// Many transfers that end as they are added (a browser fetching small files) between two views:
// the view shows the newest of them after the one under way, each told new, and tells none of
// the older ones gone, since no view ever showed them.
TEST_F(TransfersTest, ABurstOfEndedTransfersShowsItsNewestAndHidesNoneThatWasShown) {
  core.runOnCore([&] {
    Transfer going{.id = "going", .direction = TransferDirection::outgoing};
    going.files.put("x", TransferFile{.name = "x.bin", .size = 10});
    _transfers->addOutgoing(going);
    for (int i = 0; i < 30; ++i) {
      Transfer done{.id = "done-" + std::to_string(i),
                    .direction = TransferDirection::outgoing,
                    .state = TransferState::done};
      done.files.put(
          "x",
          TransferFile{.name = "x.bin", .size = 10, .status = FileStatus::finished, .bytes = 10});
      done.doneBytes = 10;
      _transfers->addOutgoing(std::move(done));
    }
  });
  ASSERT_TRUE(published([](const auto& list) { return list.size() == kEndedTransfersKept + 1; }));
  const auto list = latest();
  EXPECT_EQ(list[0].id, "going");
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, "done-" + std::to_string(30 - i));
    EXPECT_EQ(list[i].doneBytes, 10u);
    EXPECT_TRUE(toldNew(list[i].id));
  }
  const std::lock_guard lock(_mutex);
  EXPECT_TRUE(_removed.empty());
}

// A browser's downloads, told as the download route tells them: each an outgoing transfer of
// one file to the browser's address, named by its session; a cut one ends with errors, and
// none can be cancelled from here.
TEST_F(TransfersTest, BrowserDownloadsShowAsOutgoingTransfersOfTheirOwn) {
  const std::string ip = "10.213.126.9";
  const FileDto photo{.id = "p", .fileName = "photo.jpg", .size = 100};
  core.runOnCore([&] {
    _share = std::make_unique<WebShare>(core.executor(), nullptr);
    followBrowserDownloads(*_share, *_transfers);
    _share->share({SharedFile{.file = {.file = photo, .bytes = Bytes(100, 'x')}, .identity = {}}},
                  true);
    _share->openSession(WebSendSession{.sessionId = ip, .ip = ip, .deviceInfo = "Firefox (Linux)"});
    const struct {
      std::uint64_t download;
      http::FileSent sent;
    } told[] = {{1, {.bytes = 40}},
                {2, {.bytes = 100, .ended = true, .complete = true}},
                {1, {.bytes = 60, .ended = true, .complete = false}},
                {3, {.bytes = 0}}};
    for (const auto& [download, sent] : told)
      _share->tellDownload(
          BrowserDownload{download, ip, std::make_shared<const FileDto>(photo), sent});
  });
  ASSERT_TRUE(published([](const auto& list) { return list.size() == 3; }));
  std::map<std::string, Transfer> shown;
  for (const auto& transfer : latest()) shown[transfer.id] = transfer;
  const auto& cut = shown[browserDownloadTransferId(1)];
  EXPECT_EQ(cut.state, TransferState::doneWithErrors);
  EXPECT_EQ(cut.files.transfer("p").error, "The download was cut off");
  EXPECT_EQ(cut.doneBytes, 60u);
  // Told only as it ended, as a small file's download is.
  const auto& whole = shown[browserDownloadTransferId(2)];
  EXPECT_EQ(whole.state, TransferState::done);
  EXPECT_EQ(whole.files.transfer("p").status, FileStatus::finished);
  EXPECT_EQ(whole.doneBytes, 100u);
  const auto& going = shown[browserDownloadTransferId(3)];
  EXPECT_EQ(going.state, TransferState::active);
  EXPECT_EQ(going.direction, TransferDirection::outgoing);
  EXPECT_EQ(going.peerAddress, ip);
  EXPECT_EQ(going.peerAlias, "Firefox (Linux)");
  EXPECT_EQ(going.totalBytes, 100u);
  EXPECT_FALSE(going.cancellable);
}

}  // namespace
}  // namespace skiffline::testing
