// The log sink: lines logged on the event loop wait for the loop to turn; others do not.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "skiffline_core/logging.hpp"
#include "skiffline_core/util/core_context.hpp"
#include "support/stderr_capture.hpp"

namespace skiffline {
namespace {

TEST(Logging, LinesOnTheEventLoopAreWrittenWhenItTurnsWarningsAndOtherThreadsAtOnce) {
  auto& loop = coreContext();
  loop.restart();
  std::string duringTheTurn;
  std::string warnedDuringTheTurn;
  std::optional<test::StderrCapture> afterTheTurn;
  {
    test::StderrCapture capture;
    boost::asio::post(loop, [&] {
      log::receive()->info("first of the turn");
      log::server()->info("second of the turn");
      duringTheTurn = capture.finish();
      afterTheTurn.emplace();
    });
    loop.run();
  }
  const auto written = afterTheTurn->finish();
  EXPECT_EQ(duringTheTurn, "");
  // Both loggers share the sink, so their lines keep the order they were logged in.
  const auto first = written.find("info Receive: first of the turn\n");
  const auto second = written.find("info Server: second of the turn\n");
  EXPECT_NE(first, std::string::npos) << written;
  EXPECT_NE(second, std::string::npos) << written;
  EXPECT_LT(first, second);

  // A warning takes the lines held before it along.
  loop.restart();
  {
    test::StderrCapture capture;
    boost::asio::post(loop, [&] {
      log::receive()->info("held");
      log::receive()->warn("at once");
      warnedDuringTheTurn = capture.finish();
    });
    loop.run();
  }
  const auto held = warnedDuringTheTurn.find("info Receive: held\n");
  const auto warning = warnedDuringTheTurn.find("warning Receive: at once\n");
  EXPECT_NE(held, std::string::npos) << warnedDuringTheTurn;
  EXPECT_NE(warning, std::string::npos) << warnedDuringTheTurn;
  EXPECT_LT(held, warning);

  // Off the loop's thread nothing waits.
  test::StderrCapture capture;
  log::multicast()->info("from another thread");
  EXPECT_NE(capture.finish().find("info Multicast: from another thread\n"), std::string::npos);
}

}  // namespace
}  // namespace skiffline
