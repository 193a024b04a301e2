// The window, started through the entry point as the desktop's menu and the systemd unit start
// it, ends as --headless does on SIGTERM and SIGINT: the core stops, cutting the uploads under
// way and removing their partial files, and the process ends with 0.

#include <signal.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "stalled_upload.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"

#ifdef SKIFFLINE_WINDOW_BINARY
namespace skiffline::test {
namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override { SKIFFLINE_SKIP_WITHOUT_NAMESPACES(); }

  std::unique_ptr<ProgramInNetns> startWindow() {
    return std::make_unique<ProgramInNetns>(_netns, SKIFFLINE_ENTRY_POINT,
                                            std::vector<std::string>{}, _home.path(),
                                            offscreenWindowSettings(_home.path()));
  }

  Netns _netns{"window"};
  TemporaryFolder _home;
};

class WindowSignals : public Window, public ::testing::WithParamInterface<int> {};

TEST_P(WindowSignals, StopTheCoreAndEndWithZero) {
  auto program = startWindow();
  waitForServer(_netns, "127.0.0.1");
  EXPECT_EQ(program->stop(GetParam()), 0) << program->output();
  EXPECT_NE(program->output().find(" received; stopping."), std::string::npos) << program->output();
  EXPECT_NE(program->output().find("Stopped."), std::string::npos) << program->output();
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(Window, SigtermCutsAStalledUploadAndRemovesItsPartialFile) {
  auto program = startWindow();
  expectSigtermCutsAStalledUpload(_netns, *program, _home.path() / "Downloads");
}

}  // namespace
}  // namespace skiffline::test
#endif
