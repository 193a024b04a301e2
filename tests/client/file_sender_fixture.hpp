// The sender's tests' fixture: a FileSender to our own receive side on a real TLS port (the
// receive tests' fixture), and small peers on real TLS ports that answer with the routes given.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const StoredSecurityContext& senderIdentity() {
  static const StoredSecurityContext identity = generateSecurityContext();
  return identity;
}

inline DeviceDescription self() {
  return DeviceDescription{.alias = "Sender",
                           .deviceModel = "headless",
                           .fingerprint = senderIdentity().certificateHash,
                           .port = 53317};
}

inline void writeBytes(const fs::path& path, std::size_t size, unsigned seed) {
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

}  // namespace skiffline::testing
