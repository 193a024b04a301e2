// Where the entry point looks for the window program: next to itself in the build tree, under
// libexec once installed.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/window_program.hpp"
#include "support/whole_process.hpp"

namespace skiffline::cli {
namespace {

namespace fs = std::filesystem;

// The folders come first, as ofstream doesn't create them. The permissions are set explicitly
// afterwards, replacing what the umask left, so a case has the same mode on each machine.
void makeFile(const fs::path& path, fs::perms permissions) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, permissions);
}

// Mode 0744: only the owner may execute, which is enough as the test creates the files itself.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;

TEST(WindowProgram, IsLookedForNextToTheEntryPointThenUnderLibexec) {
  const auto candidates = windowProgramCandidates("/usr/bin/skiffline");
  // An ASSERT, so that the indexing below can't run past the end. The order counts: the neighbour
  // in the same folder comes before libexec.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fs::path("/usr/bin/skiffline-window"));
  EXPECT_EQ(candidates[1], fs::path("/usr/libexec/skiffline/skiffline-window"));
}

// One arrangement of files below a fresh temporary root, and what the search should return for it.
// The paths have no leading slash, since appending an absolute path would replace the root.
struct Layout {
  const char* name;
  const char* windowAt;  // relative to the root; null: none
  bool executable;
  const char* found;  // relative to the root; null: none found
};

class WindowProgramLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(WindowProgramLayouts, FindsAnExecutableWindowProgram) {
  test::TemporaryFolder root;
  const auto entryPoint = root.path() / "usr/bin/skiffline";
  makeFile(entryPoint, kExecutable);
  const auto& layout = GetParam();
  if (layout.windowAt != nullptr) {
    // The other mode is 0600: the file is there and readable but can't be run, so it must be
    // passed over like a missing one.
    makeFile(root.path() / layout.windowAt,
             layout.executable ? kExecutable : fs::perms::owner_read | fs::perms::owner_write);
  }
  const auto found = findWindowProgram(entryPoint);
  // Null needs a branch of its own, as a path can't be built from a null pointer. In the other
  // branch an empty result simply compares unequal and fails the test without throwing.
  if (layout.found == nullptr) {
    EXPECT_EQ(found, std::nullopt);
  } else {
    EXPECT_EQ(found, root.path() / layout.found);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WindowProgramLayouts,
    ::testing::Values(
        Layout{"BuildTree", "usr/bin/skiffline-window", true, "usr/bin/skiffline-window"},
        Layout{"Installed", "usr/libexec/skiffline/skiffline-window", true,
               "usr/libexec/skiffline/skiffline-window"},
        Layout{"NotExecutable", "usr/libexec/skiffline/skiffline-window", false, nullptr},
        Layout{"Missing", nullptr, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A variable left out of the map is unset, one mapped to "" is set but empty; the cases expect the
// same answer for both.
struct DisplayCase {
  const char* name;
  std::map<std::string, std::string> environment;
  bool available;
};

class Displays : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Displays, AreFoundInTheEnvironment) {
  const auto& environment = GetParam().environment;
  // Behaves like getenv, with null for an unset name, but reads the case's map, so the real
  // environment of the test run has no influence. The pointers stay valid as long as the parameter
  // does.
  const auto read = [&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };
  EXPECT_EQ(displayAvailable(read), GetParam().available);
}

// A platform list counts as available without a display if one entry needs none:
// "wayland;offscreen" does through its second entry. "wayland-egl;xcb:x=1;" doesn't: the first
// needs a display, so does xcb once its options after the colon are dropped, and the empty entry
// after the last semicolon doesn't count.
INSTANTIATE_TEST_SUITE_P(
    Environments, Displays,
    ::testing::Values(
        DisplayCase{"Nothing", {}, false},
        DisplayCase{"X11", {{"DISPLAY", ":0"}}, true},
        DisplayCase{"EmptyDisplays", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
        DisplayCase{"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        DisplayCase{"Offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, true},
        DisplayCase{"PlatformWithOptions", {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, true},
        DisplayCase{"EmptyPlatform", {{"QT_QPA_PLATFORM", ""}}, false},
        DisplayCase{"X11PlatformWithNoDisplay", {{"QT_QPA_PLATFORM", "xcb"}}, false},
        DisplayCase{"DisplayPlatformsOnly", {{"QT_QPA_PLATFORM", "wayland-egl;xcb:x=1;"}}, false},
        DisplayCase{"FallbackWithoutDisplay", {{"QT_QPA_PLATFORM", "wayland;offscreen"}}, true},
        DisplayCase{"X11PlatformAndDisplay", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiffline::cli
