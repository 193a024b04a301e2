// Uploads sent ahead on a connection before their answers come, against a scripted peer that
// reads and answers as each case says: answers in order, a close after one, a connection that
// breaks.
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "file_sender_fixture.hpp"

namespace skiffline::testing {
namespace {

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

}  // namespace
}  // namespace skiffline::testing
