// Starting the service, and the two answer helpers every route uses.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "security/security_service.hpp"
#include "server_fixture.hpp"
#include "support/command.hpp"

namespace skiffline::testing {
namespace {

using ServerServiceTest = ServerTest;
using http::Status;

TEST_F(ServerServiceTest, StartLogsAndStoresTheTrimmedAlias) {
  auto current = *state();
  EXPECT_EQ(current.alias, "Receiver");
  EXPECT_EQ(current.port, port());
  EXPECT_TRUE(current.https);
  EXPECT_FALSE(current.session.has_value());
  EXPECT_FALSE(current.webSendState.has_value());
  auto lines = _serverLog->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Starting server...");
  EXPECT_EQ(lines.back(), "Server started. (Port: " + std::to_string(port()) + ", HTTPS only)");
}

TEST_F(ServerServiceTest, SecondStartGivesNothingAndKeepsTheRunningServer) {
  auto before = state();
  auto second =
      core.runOnCore([&] { return service().startServer("Other", generateSecurityContext(), 0); });
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(state(), before);
  EXPECT_EQ(_serverLog->lines().back(), "Server already running.");
}

TEST_F(ServerServiceTest, BindFailureThrowsAndLeavesNoState) {
  const ProcessValues values;
  ServerService other(core.executor(), values, {.bindAddress = "127.0.0.1"});
  EXPECT_THROW(
      core.runOnCore([&] { return other.startServer("Other", generateSecurityContext(), port()); }),
      boost::system::system_error);
  EXPECT_FALSE(core.runOnCore([&] { return other.serverUtils().getStateOrNull(); }).has_value());
  EXPECT_EQ(request("GET", "/api/skiffline/v2/info").status, 200u);
}

TEST_F(ServerServiceTest, AnswersUnknownPathsWithNotFound) {
  auto answer = request("GET", "/api/skiffline/v3/info");
  EXPECT_EQ(answer.status, 404u);
  EXPECT_EQ(answer.body, "Route not found");
}

TEST_F(ServerServiceTest, PlainHttpGetsNoHttpAnswer) {
  auto reply =
      test::plainTcpExchange(port(), "GET /api/skiffline/v2/info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.find("HTTP/"), std::string::npos);
}

TEST(ResponseHelpers, BuildCompactJsonAndTheFixedText) {
  struct Case {
    http::Response response;
    unsigned status;
    std::string body;
    std::string contentType;
  };
  boost::json::value body = {{"b", 1}, {"a", "x"}};
  const Case cases[] = {
      {ServerUtils::responseJson(Status::ok), 200, "{}", "application/json"},
      {ServerUtils::responseJson(Status::forbidden, std::nullopt, "No permission"), 403,
       R"({"message":"No permission"})", "application/json"},
      {ServerUtils::responseJson(Status::ok, body), 200, R"({"b":1,"a":"x"})", "application/json"},
      {ServerUtils::responseJson(Status::bad_request, body, "wins"), 400, R"({"message":"wins"})",
       "application/json"},
      {ServerUtils::responseAsset(Status::forbidden), 403, "TAMBLIX is running",
       "text/html; charset=utf-8"},
      {ServerUtils::responseAsset(Status::ok, "text/javascript; charset=utf-8"), 200,
       "TAMBLIX is running", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.body;
    EXPECT_EQ(std::get<std::string>(c.response.body), c.body);
    EXPECT_EQ(c.response.headers["content-type"], c.contentType) << c.body;
  }
}

TEST_F(ServerServiceTest, NonAsciiJsonIsSentAsUtf8) {
  auto answer = post("/api/skiffline/v1/send-request", prepareBody({{"z\u00eb", "a.txt"}}));
  ASSERT_EQ(answer.status, 200u);
  noteTokens(answer.body);
  EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body.substr(0, 6), "{\"z\xC3\xAB\"");
  EXPECT_EQ(request("GET", "/api/skiffline/v2/info").header("content-type"), "application/json");
}

}  // namespace
}  // namespace skiffline::testing
