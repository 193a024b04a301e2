// Starting and ending the sharing through the controller, as the window does: the folders are
// walked off the core thread and the files shared on it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "controller/skiffline_controller.hpp"
#include "support/manual_clock.hpp"
#include "util/expiry_cache.hpp"
#include "util/process_values.hpp"

namespace skiffline {
namespace {

namespace fs = std::filesystem;

class ControllerSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    _folder = fs::temp_directory_path() / ("skiffline-sharing-" + std::to_string(::getpid()));
    fs::create_directories(_folder / "docs/sub");
    std::ofstream(_folder / "docs/a.txt") << "a";
    std::ofstream(_folder / "docs/sub/b.txt") << "bb";
  }
  void TearDown() override { fs::remove_all(_folder); }

  // Shares `paths` and runs the core until the report comes (bounded).
  SkifflineController::SharingStarted shareAndWait(std::vector<std::string> paths) {
    std::optional<SkifflineController::SharingStarted> started;
    controller.shareFiles(std::move(paths), false,
                          [&](const SkifflineController::SharingStarted& s) { started = s; });
    runUntil([&] { return started.has_value(); });
    return started.value_or(SkifflineController::SharingStarted{.error = "no report"});
  }

  void runUntil(const std::function<bool()>& done) {
    // The loop stopped when it last ran out of work.
    core.restart();
    auto work = boost::asio::make_work_guard(core);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      core.run_one_for(std::chrono::milliseconds(50));
  }

  fs::path _folder;
  ManualClock clock;
  ExpiryCache cache{clock};
  boost::asio::io_context core;
  ProcessValues values;
  WebShare share{core.get_executor(), nullptr};
  SkifflineController controller{{.core = core.get_executor(),
                                  .values = &values,
                                  .cache = &cache,
                                  .startServer = [] {},
                                  .share = &share}};
};

TEST_F(ControllerSharing, SharesEveryFileOfAFolderUnderItsNameUntilStopped) {
  const auto started = shareAndWait({(_folder / "docs").string()});
  EXPECT_EQ(started.error, "");
  EXPECT_EQ(started.files, 2u);
  ASSERT_TRUE(share.current().has_value());
  std::vector<std::string> names;
  for (const auto& [id, file] : share.current()->files) {
    names.push_back(file.file.fileName);
    EXPECT_TRUE(share.identityOf(id).has_value()) << file.file.fileName;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
  EXPECT_FALSE(share.current()->autoAccept);

  // A path that is not there shares nothing and keeps what was shared.
  const auto failed = shareAndWait({(_folder / "missing").string()});
  EXPECT_NE(failed.error.find("missing does not exist"), std::string::npos) << failed.error;
  EXPECT_EQ(share.current()->files.size(), 2u);

  controller.stopSharing();
  runUntil([&] { return !share.current().has_value(); });
  EXPECT_FALSE(share.current().has_value());
}

}  // namespace
}  // namespace skiffline
