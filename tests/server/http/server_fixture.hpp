#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "support/core_thread.hpp"

namespace skiffline::http::testing {

// A real server on 127.0.0.1 (a free port), with the routes a test gives it, on a core thread.
class ServerTest : public ::testing::Test {
 protected:
  void startServer(Router router, ServerOptions options = {});
  std::uint16_t port() const { return _server->port(); }
  void TearDown() override;

  test::CoreThread core;

 private:
  std::shared_ptr<Server> _server;
};

// Deterministic bytes that are not text, for bodies and files.
std::string randomBytes(std::size_t size, unsigned seed = 7);

// A handler that reads the whole body through readSome and answers it back.
Router::Handler echoHandler();

// Writes `bytes` into a new file and returns its path (in a temporary directory).
std::string writeTempFile(const std::string& bytes);

}  // namespace skiffline::http::testing
