#include "server_fixture.hpp"

#include <fstream>
#include <random>

#include "server/http/tls_context.hpp"
#include "support/test_identity.hpp"

namespace skiffline::http::testing {

void ServerTest::startServer(Router router, ServerOptions options) {
  const auto& identity = test::testIdentity();
  _server = core.runOnCore([&] {
    return Server::start(core.executor(),
                         makeServerTlsContext(identity.privateKeyPem, identity.certificatePem),
                         "127.0.0.1", 0, std::move(router), options);
  });
}

void ServerTest::TearDown() {
  if (!_server) return;
  core.runOnCore([&] {
    _server->stop();
    _server.reset();
  });
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xff);
  return bytes;
}

Router::Handler echoHandler() {
  return [](Request& request) -> asio::awaitable<Response> {
    std::string body;
    std::string piece(64 * 1024, '\0');
    while (auto n = co_await request.readSome(asio::buffer(piece))) body.append(piece.data(), n);
    co_return Response::binary(200, std::move(body), "application/octet-stream");
  };
}

std::string writeTempFile(const std::string& bytes) {
  auto path = test::makeTempDirectory() + "/file.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace skiffline::http::testing
