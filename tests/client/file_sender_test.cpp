// The sending client against real receivers: our own receive side on a real TLS port, and
// small peers that answer as other receivers might (one with only the first version of the
// routes, one that declines, one that never answers).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "client/file_sender.hpp"
#include "client/http_client.hpp"
#include "decision/decisions.hpp"
#include "model/dto/file_dto.hpp"
#include "receive/receive_controller.hpp"
#include "receive/receive_events.hpp"
#include "security/security_service.hpp"
#include "server/http/body_errors.hpp"
#include "server/http/server.hpp"
#include "server/http/tls_context.hpp"
#include "server_fixture.hpp"
#include "support/file_rows.hpp"
#include "support/test_identity.hpp"
#include "util/secure_random.hpp"
#include "util/worker_pool.hpp"

namespace skiffline::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const StoredSecurityContext& senderIdentity() {
  static const StoredSecurityContext identity = generateSecurityContext();
  return identity;
}

DeviceDescription self() {
  return DeviceDescription{.alias = "Sender",
                           .deviceModel = "headless",
                           .fingerprint = senderIdentity().certificateHash,
                           .port = 53317};
}

void writeBytes(const fs::path& path, std::size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const auto bytes = randomBytes(size, seed);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class FileSenderTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    _sources = test::makeTempDirectory();
  }
  void TearDown() override {
    ServerTest::TearDown();
    fs::remove_all(_sources);
  }

  fs::path source(const std::string& name, std::size_t size, unsigned seed = 1) {
    const auto path = fs::path(_sources) / name;
    writeBytes(path, size, seed);
    return path;
  }

  std::unique_ptr<FileSender> sender(const std::vector<std::string>& paths, std::uint16_t to,
                                     SenderOptions options = {}) {
    return sender(collectOfferedFiles(paths), to, options);
  }
  std::unique_ptr<FileSender> sender(std::vector<OfferedFile> files, std::uint16_t to,
                                     SenderOptions options = {}) {
    return std::make_unique<FileSender>(
        "t1", SendTarget{.address = "127.0.0.1", .port = to, .alias = "Receiver"}, self(),
        std::move(files),
        std::make_shared<boost::asio::ssl::context>(makeClientTlsContext(senderIdentity())),
        options);
  }

  Transfer run(FileSender& sending) {
    core.awaitOnCore([&] { return sending.run(); });
    return sending.transfer();
  }

  std::string _sources;
};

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
class Peer {
 public:
  explicit Peer(test::CoreThread& core, http::Router router) : _core(core) {
    const auto& identity = test::testIdentity();
    _server = core.runOnCore([&] {
      return http::Server::start(
          core.executor(),
          http::makeServerTlsContext(identity.privateKeyPem, identity.certificatePem), "127.0.0.1",
          0, std::move(router));
    });
  }
  ~Peer() {
    _core.runOnCore([&] { _server->stop(); });
  }
  std::uint16_t port() const { return _server->port(); }

 private:
  test::CoreThread& _core;
  std::shared_ptr<http::Server> _server;
};

struct V1Log {
  std::mutex mutex;
  std::vector<std::string> targets;
  std::string body;
};

TEST_F(FileSenderTest, AReceiverWithOnlyTheFirstVersionOfTheRoutesGetsTheFiles) {
  auto log = std::make_shared<V1Log>();
  http::Router router;
  router.post("/api/skiffline/v1/send-request",
              [log](http::Request& request) -> boost::asio::awaitable<http::Response> {
                const auto offer = boost::json::parse(co_await request.readAll()).as_object();
                boost::json::object tokens;
                for (const auto& [id, file] : offer.at("files").as_object())
                  tokens[id] = "token-" + std::string(id);
                co_return http::Response::text(200, boost::json::serialize(tokens),
                                               "application/json");
              });
  router.post("/api/skiffline/v1/send",
              [log](http::Request& request) -> boost::asio::awaitable<http::Response> {
                std::string body(100'000, '\0');
                std::string all;
                while (const auto n = co_await request.readSome(boost::asio::buffer(body)))
                  all.append(body.data(), n);
                const std::lock_guard lock(log->mutex);
                log->targets.push_back(request.target());
                log->body = all;
                co_return http::Response::text(200, "{}", "application/json");
              });
  Peer peer(core, std::move(router));
  const auto file = source("a.bin", 300'000);
  auto sending = sender({file.string()}, peer.port());
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.state, TransferState::done) << transfer.message;
  const std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->targets.size(), 1u);
  const auto id = transferFiles(transfer.files).front().first;
  EXPECT_EQ(log->targets[0], "/api/skiffline/v1/send?fileId=" + id + "&token=token-" + id);
  EXPECT_TRUE(sameBytes(log->body, readFile(file.string())));
}

// Counts the uploads a peer has under way at once; each is held until as many as expected are,
// so a sender that sent one after the other would show one at a time.
struct Overlap {
  std::mutex mutex;
  int underWay = 0;
  int most = 0;
};

TEST_F(FileSenderTest, UploadsRunAtOnceUpToTheirNumberEachOnAConnectionOfItsOwn) {
  constexpr int kAtOnce = 3;
  auto overlap = std::make_shared<Overlap>();
  http::Router router;
  router.post(
      "/api/skiffline/v2/prepare-upload",
      [](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const auto offer = boost::json::parse(co_await request.readAll()).as_object();
        boost::json::object tokens;
        for (const auto& [id, file] : offer.at("files").as_object()) tokens[id] = "t";
        co_return http::Response::text(
            200, boost::json::serialize(boost::json::object{{"sessionId", "s"}, {"files", tokens}}),
            "application/json");
      });
  router.post("/api/skiffline/v2/upload",
              [overlap](http::Request& request) -> boost::asio::awaitable<http::Response> {
                co_await request.readAll();
                {
                  const std::lock_guard lock(overlap->mutex);
                  overlap->most = std::max(overlap->most, ++overlap->underWay);
                }
                boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
                // Held until the others have come, or for a while when they never do.
                for (int i = 0; i < 200; ++i) {
                  {
                    const std::lock_guard lock(overlap->mutex);
                    if (overlap->most >= kAtOnce) break;
                  }
                  pause.expires_after(10ms);
                  co_await pause.async_wait(boost::asio::use_awaitable);
                }
                const std::lock_guard lock(overlap->mutex);
                --overlap->underWay;
                co_return http::Response::text(200, "{}", "application/json");
              });
  Peer peer(core, std::move(router));
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) paths.push_back(source("f" + std::to_string(i), 100, i).string());
  auto sending = sender(paths, peer.port(), {.uploadsAtOnce = kAtOnce});
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.state, TransferState::done) << transfer.message;
  const std::lock_guard lock(overlap->mutex);
  EXPECT_EQ(overlap->most, kAtOnce);
}

// A receiver spoken to byte by byte, for what our own server never does: it reads a
// connection's upload requests until it holds as many as its script says and only then answers
// them, in order, as scripted (a sender that waited for each answer before its next request
// would never get one), and it may close the connection after any answer or instead of one.
class ScriptedPeer {
 public:
  struct Answer {
    unsigned status = 200;
    bool close = false;  // "Connection: close", and the connection ends after it
  };
  struct Script {
    // The answer to the connection's first upload, at once: the sender sends nothing ahead
    // before it (a connection is not known to stay open until then).
    Answer first{};
    std::size_t uploads = 0;        // requests then read before any answer
    std::vector<Answer> answers{};  // fewer than `uploads`: the connection ends unanswered
    bool answerEach = false;        // instead: each answered with 200 as it comes
  };

  explicit ScriptedPeer(std::vector<Script> scripts)
      : _tls(boost::asio::ssl::context::tls_server),
        _acceptor(_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    const auto& identity = test::testIdentity();
    _tls.use_private_key(boost::asio::buffer(identity.privateKeyPem),
                         boost::asio::ssl::context::pem);
    _tls.use_certificate_chain(boost::asio::buffer(identity.certificatePem));
    _thread = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) serve(script);
    });
  }
  ~ScriptedPeer() {
    boost::system::error_code ignored;
    _acceptor.close(ignored);
    _thread.join();
  }
  std::uint16_t port() const { return _acceptor.local_endpoint().port(); }
  // The names of the files whose uploads came, in the order they came.
  std::vector<std::string> uploads() {
    const std::lock_guard lock(_mutex);
    return _uploads;
  }
  // Those answered with 200 at once: the first of each connection, or each as it came.
  std::vector<std::string> answered() {
    const std::lock_guard lock(_mutex);
    return _answered;
  }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  void serve(const Script& script) {
    boost::system::error_code ec;
    Stream stream(_acceptor.accept(ec), _tls);
    if (ec) return;
    // A sender that stops short fails the test, not hangs it.
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    stream.handshake(Stream::server, ec);
    std::string buffer;
    bool answeredFirst = false;
    std::size_t read = 0;
    while (!ec && !(answeredFirst && (script.first.close ||
                                      (!script.answerEach && read == script.uploads)))) {
      const auto [target, body] = request(stream, buffer, ec);
      if (ec) break;
      if (target.find("prepare-upload") != std::string::npos) {
        boost::json::object tokens;
        const auto offer = boost::json::parse(body);
        for (const auto& [id, file] : offer.at("files").as_object()) {
          tokens[id] = "t";
          _names[std::string(id)] = std::string(file.at("fileName").as_string());
        }
        reply(stream, {}, boost::json::serialize(boost::json::object{{"sessionId", "s"},
                                                                     {"files", tokens}}));
        continue;
      }
      const auto id = target.substr(target.find("fileId=") + 7, target.find("&token") -
                                                                    target.find("fileId=") - 7);
      const auto answer = answeredFirst ? Answer{} : script.first;
      {
        const std::lock_guard lock(_mutex);
        _uploads.push_back(_names[id]);
        if ((!answeredFirst || script.answerEach) && answer.status == 200)
          _answered.push_back(_names[id]);
      }
      if (!answeredFirst || script.answerEach) {
        reply(stream, answer, answer.status == 200 ? "{}" : R"({"message":"Not today"})");
        answeredFirst = true;
        continue;
      }
      ++read;
    }
    for (const auto& answer : script.answers) {
      if (ec) break;
      reply(stream, answer, answer.status == 200 ? "{}" : R"({"message":"Not today"})");
      if (answer.close) break;
    }
    stream.next_layer().close(ec);
  }

  // One request whole: its target and body.
  static std::pair<std::string, std::string> request(Stream& stream, std::string& buffer,
                                                     boost::system::error_code& ec) {
    auto end = buffer.find("\r\n\r\n");
    while (end == std::string::npos && !ec) {
      char piece[4096];
      buffer.append(piece, stream.read_some(boost::asio::buffer(piece), ec));
      end = buffer.find("\r\n\r\n");
    }
    if (ec) return {};
    const auto head = buffer.substr(0, end);
    const auto length = std::stoul(head.substr(head.find("Content-Length: ") + 16));
    while (buffer.size() < end + 4 + length && !ec) {
      char piece[4096];
      buffer.append(piece, stream.read_some(boost::asio::buffer(piece), ec));
    }
    if (ec) return {};
    std::pair<std::string, std::string> whole{head.substr(5, head.find(' ', 5) - 5),
                                              buffer.substr(end + 4, length)};
    buffer.erase(0, end + 4 + length);
    return whole;
  }

  static void reply(Stream& stream, Answer answer, const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) +
                       " X\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (answer.close) text += "Connection: close\r\n";
    text += "\r\n" + body;
    boost::system::error_code ignored;
    boost::asio::write(stream, boost::asio::buffer(text), ignored);
  }

  boost::asio::io_context _io;
  boost::asio::ssl::context _tls;
  boost::asio::ip::tcp::acceptor _acceptor;
  std::mutex _mutex;
  std::map<std::string, std::string> _names;  // file id -> name, from the prepare
  std::vector<std::string> _uploads;
  std::vector<std::string> _answered;
  std::thread _thread;
};

// The uploads of small files follow one another on a connection without waiting for answers,
// once an answer has kept the connection open. The answers say how each went, in order; a
// receiver that closes after an answer read none of the requests behind it, and they go again
// on a new connection; one whose connection breaks leaves the unanswered uploads in doubt, and
// they fail rather than arrive twice; one that closes after every answer gets one upload on
// each connection.
TEST_F(FileSenderTest, UploadsFollowOneAnotherOnAConnectionBeforeTheirAnswersCome) {
  using Status = std::vector<std::pair<FileStatus, std::string>>;
  const auto ok = std::pair(FileStatus::finished, std::string());
  const auto broke = std::pair(FileStatus::failed, std::string("The upload broke off"));
  struct Case {
    const char* name;
    std::vector<ScriptedPeer::Script> scripts;
    Status status;                       // of f0..f4
    std::vector<std::string> uploads;    // as the peer saw them come
  };
  const std::vector<std::string> all = {"f0", "f1", "f2", "f3", "f4"};
  const std::vector<Case> cases = {
      {"answered", {{.uploads = 4, .answers = {{}, {}, {}, {}}}}, {ok, ok, ok, ok, ok}, all},
      {"an error answer that closes",
       {{.uploads = 4, .answers = {{}, {.status = 500, .close = true}}},
        {.uploads = 1, .answers = {{}}}},
       {ok, ok, {FileStatus::failed, "Not today"}, ok, ok},
       {"f0", "f1", "f2", "f3", "f4", "f3", "f4"}},
      {"a connection that breaks", {{.uploads = 4}}, {ok, broke, broke, broke, broke}, all},
      // Closed at once, with what was sent ahead unread: the peer would reset the connection
      // and the answer could be lost with it.
      {"a receiver that closes after every answer",
       std::vector<ScriptedPeer::Script>(5, {.first = {.close = true}}),
       {ok, ok, ok, ok, ok},
       all},
  };
  std::vector<std::string> paths;
  for (const auto& name : all) paths.push_back(source(name, 1'000).string());
  for (const auto& c : cases) {
    ScriptedPeer peer(c.scripts);
    auto sending = sender(paths, peer.port(),
                          {.stallLimit = 5s, .uploadsAtOnce = 1, .uploadsPerConnection = 5});
    const auto transfer = run(*sending);
    Status status;
    for (const auto& [id, file] : transferFiles(transfer.files))
      status.emplace_back(file.status, file.error.substr(0, file.error.find(':')));
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(peer.uploads(), c.uploads) << c.name;
  }
}

// A connection that breaks while a request is being written takes the uploads sent ahead on it
// with it: an answer on the next connection is never taken for one of theirs. Files bigger
// than the kernel holds for a socket make the write the one that fails (the second one sent
// ahead, after the first upload's answer kept the connection open).
TEST_F(FileSenderTest, AnUploadSentAheadOnAConnectionThatBrokeIsNeverAnsweredByTheNext) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(source("big" + std::to_string(i), 7'000'000, static_cast<unsigned>(i)).string());
  ScriptedPeer peer({{.uploads = 1}, {.answerEach = true}});
  auto sending = sender(paths, peer.port(),
                        {.stallLimit = 5s,
                         .bufferBytes = 8 * 1024 * 1024,
                         .uploadsAtOnce = 1,
                         .uploadsPerConnection = 4,
                         .bytesAtOnce = 32'000'000});
  const auto transfer = run(*sending);
  std::vector<std::string> finished;
  for (const auto& [id, file] : transferFiles(transfer.files)) {
    if (file.status == FileStatus::finished) finished.push_back(file.name);
  }
  EXPECT_EQ(finished, peer.answered());
  EXPECT_FALSE(finished.empty());
  EXPECT_EQ(transferFiles(transfer.files)[1].second.status, FileStatus::failed);
}

TEST_F(FileSenderTest, APrepareThatIsRefusedOrNeverAnsweredEndsTheTransfer) {
  struct Case {
    unsigned status;  // 0: the peer never answers
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {403, R"({"message":"No"})", "The device declined"},
      {413, R"({"message":"Too many files"})", "The device refused the offer as too large (1 file)"},
      {400, R"({"message":"Request body malformed"})", "Request body malformed"},
      {500, "oops", "The device answered 500"},
      {0, "", "The device did not answer"},
  };
  for (const auto& c : cases) {
    http::Router router;
    router.post("/api/skiffline/v2/prepare-upload",
                [c](http::Request&) -> boost::asio::awaitable<http::Response> {
                  if (c.status == 0) {
                    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 1h);
                    co_await never.async_wait(boost::asio::use_awaitable);
                  }
                  co_return http::Response::text(c.status, c.body, "application/json");
                });
    Peer peer(core, std::move(router));
    auto sending = sender({source("a.bin", 10).string()}, peer.port(), {.prepareLimit = 500ms});
    const auto transfer = run(*sending);
    EXPECT_EQ(transfer.state, TransferState::failed) << c.status;
    EXPECT_EQ(transfer.message, c.message) << c.status;
  }
}

// Files offered as if found on the disk, gone by the time they would be read: an offer of
// `count` of them with names of `nameLength` characters, and nothing read or sent but it.
std::vector<OfferedFile> vanishedFiles(std::size_t count, std::size_t nameLength) {
  std::vector<OfferedFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto name = std::to_string(i) + ".dat";
    name.insert(0, nameLength - name.size(), 'n');
    files.push_back({.dto = {.id = newUuidV4(), .fileName = name, .size = 1},
                     .localPath = "/nonexistent/" + name});
  }
  return files;
}

// Declines every offer at once, noting how many files it was asked about.
class CountingDecliner final : public DecisionPort {
 public:
  void ask(QuestionId, const Question& question, Reply reply) override {
    if (const auto* offer = std::get_if<OfferQuestion>(&question)) asked = offer->fileCount;
    reply(false);
  }
  void withdraw(QuestionId) override {}
  std::size_t asked = 0;
};

// 100,000 files of names of 22 characters make an offer of 16.8 MB, above what other bodies
// may be: our receiver reads it whole and asks about every file (its user declines).
TEST_F(FileSenderTest, AnOfferOf100000FilesOfShortNamesIsReadWholeByOurReceiver) {
  CountingDecliner port;
  std::optional<Decisions> decisions;
  decisions.emplace(core.executor(), port);
  auto asking = options();
  asking.decisions = &*decisions;
  startService(asking);
  auto sending = sender(vanishedFiles(kMaxFilesPerSession, 22), this->port());
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.message, "The device declined");
  EXPECT_EQ(core.runOnCore([&] { return port.asked; }), kMaxFilesPerSession);
  stopService();
  core.runOnCore([&] { decisions.reset(); });
}

// A receiver that refuses an offer as too large answers at once and closes on the rest of it:
// the sender says so in words, whether its answer came before the write broke off or not.
TEST_F(FileSenderTest, AnOfferRefusedAsTooLargeIsSaidToBe) {
  struct Case {
    const char* name;
    std::size_t files;
    std::size_t nameLength;
  };
  const std::vector<Case> cases = {
      {"a body the socket takes whole", 1, 10},
      {"a body far beyond what the receiver reads before it closes", 100'000, 200},
  };
  for (const auto& c : cases) {
    http::Router router;
    router.post("/api/skiffline/v2/prepare-upload",
                [](http::Request&) -> boost::asio::awaitable<http::Response> {
                  throw http::BodyTooLarge();
                  co_return http::Response::text(200, "{}", "application/json");
                });
    Peer peer(core, std::move(router));
    auto sending = sender(vanishedFiles(c.files, c.nameLength), peer.port());
    const auto transfer = run(*sending);
    EXPECT_EQ(transfer.state, TransferState::failed) << c.name;
    EXPECT_EQ(transfer.message, "The device refused the offer as too large (" +
                                    std::to_string(c.files) + (c.files == 1 ? " file)" : " files)"))
        << c.name;
  }
}

// A receiver that keeps the prepare open (its user is asked): the transfer says it waits,
// then, once the answer comes, goes on; the text of a message is what arrives.
TEST_F(FileSenderTest, AMessageWaitsForTheReceiversUserAndSaysSo) {
  http::Router router;
  router.post("/api/skiffline/v2/prepare-upload",
              [](http::Request& request) -> boost::asio::awaitable<http::Response> {
                const auto body = co_await request.readAll();
                boost::asio::steady_timer asked(co_await boost::asio::this_coro::executor, 300ms);
                co_await asked.async_wait(boost::asio::use_awaitable);
                const auto offer = boost::json::parse(body).as_object().at("files").as_object();
                const auto& file = offer.begin()->value().as_object();
                EXPECT_EQ(file.at("preview").as_string(), "Lunch at noon?");
                EXPECT_EQ(file.at("size").as_int64(), 14);
                EXPECT_EQ(file.at("fileType").as_string(), "text/plain");
                co_return http::Response::text(403, R"({"message":"File transfer rejected."})",
                                               "application/json");
              });
  Peer peer(core, std::move(router));
  auto sending = std::make_unique<FileSender>(
      "t1", SendTarget{.address = "127.0.0.1", .port = peer.port(), .alias = "Receiver"}, self(),
      std::vector<OfferedFile>{offeredText("Lunch at noon?")},
      std::make_shared<boost::asio::ssl::context>(makeClientTlsContext(senderIdentity())),
      SenderOptions{.waitingNoticeDelay = 50ms});
  std::vector<std::string> told;
  sending->onEvent([&](const TransferEvent& event) {
    if (const auto* whole = std::get_if<TransferChanged>(&event))
      told.push_back(whole->transfer.message);
  });
  const auto transfer = run(*sending);
  EXPECT_EQ(transfer.text, "Lunch at noon?");
  EXPECT_EQ(told, (std::vector<std::string>{"", "Waiting for Receiver to accept", "",
                                            "The device declined"}));
}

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
