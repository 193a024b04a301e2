// The log sink: lines logged on the event loop wait for the loop to turn; others do not.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "support/stderr_capture.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

// Runs `job` as one turn of the core's event loop and returns what reached stderr during
// the turn; what the turn leaves to be written after it goes into `afterTheTurn`.
std::string writtenDuringTurn(const std::function<void()>& job,
                              std::optional<test::StderrCapture>& afterTheTurn) {
  static boost::asio::io_context loop;
  log::batchLinesOn(loop);
  loop.restart();
  std::string during;
  test::StderrCapture capture;
  boost::asio::post(loop, [&] {
    job();
    during = capture.finish();
    afterTheTurn.emplace();
  });
  loop.run();
  return during;
}

TEST(Logging, LinesOnTheEventLoopAreWrittenWhenItTurnsWarningsAndOtherThreadsAtOnce) {
  std::optional<test::StderrCapture> afterTheTurn;
  const auto duringTheTurn = writtenDuringTurn(
      [] {
        log::receive()->info("first of the turn");
        log::server()->info("second of the turn");
      },
      afterTheTurn);
  const auto written = afterTheTurn->finish();
  EXPECT_EQ(duringTheTurn, "");
  // Both loggers share the sink, so their lines keep the order they were logged in.
  const auto first = written.find("info Receive: first of the turn\n");
  const auto second = written.find("info Server: second of the turn\n");
  EXPECT_NE(first, std::string::npos) << written;
  EXPECT_NE(second, std::string::npos) << written;
  EXPECT_LT(first, second);

  // A warning takes the lines held before it along.
  const auto warnedDuringTheTurn = writtenDuringTurn(
      [] {
        log::receive()->info("held");
        log::receive()->warn("at once");
      },
      afterTheTurn);
  afterTheTurn.reset();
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
