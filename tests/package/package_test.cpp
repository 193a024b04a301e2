// The Debian package: built by scripts/package.sh from this build tree, its contents and
// metadata checked, the Debian validators run on it, then unpacked into a temporary root with
// dpkg-deb -x and its programs run from there, in a network namespace of their own.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"
#include "support/program_in_netns.hpp"
#include "support/whole_process.hpp"

namespace skiffline::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The validators, lintian above all, take their time on a busy machine.
constexpr auto kValidatorLimit = 300s;
constexpr const char* kEntryPoint = "usr/bin/skiffline";
constexpr const char* kWindowProgram = "usr/libexec/skiffline/skiffline-window";
// systemd-analyze's --threshold is ten times the exposure it prints: 2.0, the top of "OK".
constexpr int kUnitExposureLimit = 20;

// The width and height a PNG file says it has (its IHDR chunk).
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto at = [&](int offset) {
    return std::uint32_t(header[offset]) << 24 | std::uint32_t(header[offset + 1]) << 16 |
           std::uint32_t(header[offset + 2]) << 8 | std::uint32_t(header[offset + 3]);
  };
  return {at(16), at(20)};
}

TEST_F(Package, IsNamedAfterTheVersionAndTheArchitecture) {
  const auto architecture = words(runCommand("dpkg --print-architecture").output);
  ASSERT_EQ(architecture.size(), 1u);
  EXPECT_EQ(deb().filename(),
            std::string("skiffline_") + SKIFFLINE_VERSION + "_" + architecture[0] + ".deb");
  EXPECT_EQ(field("Version"), SKIFFLINE_VERSION);
}

TEST_F(Package, HoldsTheProgramsAndWhatTheDesktopAndSystemdNeed) {
  const auto listing = runCommand("dpkg-deb -c " + shellQuote(deb().string()));
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  std::vector<std::string> expected = {
      kEntryPoint,
      kWindowProgram,
      "usr/share/applications/skiffline.desktop",
      "usr/share/icons/hicolor/scalable/apps/skiffline.svg",
      "usr/share/metainfo/skiffline.metainfo.xml",
      "usr/share/man/man1/skiffline.1.gz",
      "usr/share/doc/skiffline/copyright",
      "usr/share/doc/skiffline/changelog.gz",
      "usr/lib/systemd/user/skiffline.service",
      "usr/share/bash-completion/completions/skiffline",
      "usr/share/zsh/vendor-completions/_skiffline",
      "usr/share/fish/vendor_completions.d/skiffline.fish",
  };
  for (const auto& size : words(SKIFFLINE_ICON_SIZES)) {
    const auto png = "usr/share/icons/hicolor/" + size + "x" + size + "/apps/skiffline.png";
    expected.push_back(png);
    const auto side = static_cast<std::uint32_t>(std::stoul(size));
    EXPECT_EQ(pngSize(root() / png), std::pair(side, side)) << png;
  }
  for (const auto& path : expected)
    EXPECT_NE(listing.output.find(" ./" + path + "\n"), std::string::npos) << path;
  EXPECT_EQ(listing.output.find("/usr/local"), std::string::npos) << listing.output;
  std::istringstream entries(listing.output);
  for (std::string entry; std::getline(entries, entry);)
    EXPECT_NE(entry.find(" root/root "), std::string::npos) << "not root's: " << entry;
  EXPECT_NE(readFile(root() / "usr/lib/systemd/user/skiffline.service")
                .find("\nExecStart=/usr/bin/skiffline --headless --destination %h/Downloads\n"),
            std::string::npos);
}

// A receiver of files from anyone runs sandboxed: systemd's own rating of the unit (exposure
// 0.0 to 10.0, 2.0 and below "OK"; the unit of a plain service rates 9.4, "UNSAFE"), and the
// one folder it may write is the one it saves into.
TEST_F(Package, TheUserUnitRunsTheReceiverInASandbox) {
  const auto unit = root() / "usr/lib/systemd/user/skiffline.service";
  const auto rating = runCommand(
      "systemd-analyze security --offline=true --threshold=" + std::to_string(kUnitExposureLimit) +
      " " + shellQuote(unit.string()));
  EXPECT_EQ(rating.exitCode, 0) << rating.output;
  const auto text = readFile(unit);
  for (const char* line : {"\nProtectSystem=strict\n", "\nProtectHome=read-only\n",
                           "\nReadWritePaths=%h/Downloads\n", "\nUMask=0077\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Package, DependsOnTheLibrariesAndTheQmlModulesItLoads) {
  const auto depends = field("Depends");
  std::vector<std::string> expected = {"libqt6gui6", "libqt6quick6",        "libqt6qml6",
                                       "libssl3",    "libboost-json1.81.0", "libc6",
                                       "libsodium23"};
  for (const auto& module : words(SKIFFLINE_QML_PACKAGES)) expected.push_back(module);
  for (const auto& package : expected)
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
}

TEST_F(Package, ProgramsAreStripped) {
  for (const auto* program : {kEntryPoint, kWindowProgram}) {
    const auto sections =
        runCommand("readelf -S --wide " + shellQuote((root() / program).string()));
    ASSERT_EQ(sections.exitCode, 0) << sections.output;
    EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << program;
    EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos) << program;
  }
}

// True when a validator's output has no error line ("E: ..."), whatever its warnings.
bool reportsNoError(const std::string& output) {
  return output.rfind("E: ", 0) != 0 && output.find("\nE: ") == std::string::npos;
}

struct Validator {
  const char* name;
  std::string commandLine;
  // The exit statuses that mean "no error": appstreamcli also fails on warnings (3).
  std::vector<int> acceptedExits = {0};
};

TEST_F(Package, DebianValidatorsReportNoError) {
  const Validator validators[] = {
      {"desktop-file-validate",
       "desktop-file-validate " +
           shellQuote((root() / "usr/share/applications/skiffline.desktop").string())},
      {"appstreamcli",
       "appstreamcli validate --no-net " +
           shellQuote((root() / "usr/share/metainfo/skiffline.metainfo.xml").string()),
       {0, 3}},
      {"lintian", "lintian --fail-on error --info " + shellQuote(deb().string())},
  };
  for (const auto& validator : validators) {
    const auto result = runCommand(validator.commandLine, kValidatorLimit);
    // Printed for whoever reads the test log: the warnings stay there for people to judge.
    std::cout << "--- " << validator.name << " (exit " << result.exitCode << ")\n"
              << result.output << std::flush;
    EXPECT_NE(
        std::find(validator.acceptedExits.begin(), validator.acceptedExits.end(), result.exitCode),
        validator.acceptedExits.end())
        << validator.name << " ended with " << result.exitCode << ":\n"
        << result.output;
    EXPECT_TRUE(reportsNoError(result.output)) << validator.name << ":\n" << result.output;
  }
}

class UnpackedPackage : public Package {
 protected:
  void SetUp() override {
    Package::SetUp();
    SKIFFLINE_SKIP_WITHOUT_NAMESPACES();
  }

  Netns _netns{"package"};
  TemporaryFolder _home;
};

TEST_F(UnpackedPackage, EntryPointPrintsTheVersion) {
  const auto result =
      runIn(_netns, "env -i " + shellQuote((root() / kEntryPoint).string()) + " --version");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, std::string("skiffline ") + SKIFFLINE_VERSION + "\n");
}

TEST_F(UnpackedPackage, HeadlessAnswersWithNoQtGuiAndEndsWithZeroOnSigterm) {
  ProgramInNetns program(_netns, root() / kEntryPoint, {"--headless"}, _home.path());
  waitForServer(_netns, "127.0.0.1");
  const auto mapped = program.mappedFiles();
  EXPECT_NE(mapped.find((root() / kEntryPoint).string()), std::string::npos) << mapped;
  EXPECT_EQ(mapped.find("libQt6Gui"), std::string::npos) << mapped;
  EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
}

TEST_F(UnpackedPackage, EntryPointStartsTheInstalledWindowProgram) {
  ProgramInNetns program(_netns, root() / kEntryPoint, {}, _home.path(),
                         offscreenWindowSettings(_home.path()));
  EXPECT_TRUE(
      eventually([&] { return program.executable() == root() / kWindowProgram; }, kProcessPatience))
      << program.executable() << "\n"
      << program.output();
  waitForServer(_netns, "127.0.0.1");
}

// The completions of the three shells, as installed, each offering for `send --to` the aliases
// the last `skiffline devices` heard while that list is a minute old at most, and nothing after.
TEST_F(Package, CompletionsOfferTheAliasesHeardInTheLastMinute) {
  TemporaryFolder home;
  const auto cache = home.path() / "cache";
  fs::create_directories(cache / "skiffline");
  std::ofstream(cache / "skiffline" / "aliases") << "Kitchen PC\nLaptop\nKettle\n";
  const auto share = root() / "usr/share";
  const auto bash = share / "bash-completion/completions/skiffline";
  const auto zsh = share / "zsh/vendor-completions/_skiffline";
  const auto fish = share / "fish/vendor_completions.d/skiffline.fish";
  const std::string environment =
      "env HOME=" + shellQuote(home.path().string()) + " XDG_CACHE_HOME=" + shellQuote(cache.string());
  const struct {
    const char* shell;
    std::string command;
  } shells[] = {
      {"bash", environment + " bash -c " +
                   shellQuote("source /usr/share/bash-completion/bash_completion; source " +
                              shellQuote(bash.string()) +
                              "; COMP_WORDS=(skiffline send --to K); COMP_CWORD=3; "
                              "COMP_LINE='skiffline send --to K'; COMP_POINT=${#COMP_LINE}; _skiffline; "
                              "printf '%s\\n' \"${COMPREPLY[@]}\"")},
      // compadd stands in for the completion system: the words it is given.
      {"zsh", environment + " zsh -c " +
                  shellQuote("compadd() { print -rl -- \"${(@P)2}\"; }; eval \"$(sed '$d' " +
                             shellQuote(zsh.string()) + ")\"; _skiffline_aliases")},
      {"fish", environment + " fish -c " +
                   shellQuote("source " + shellQuote(fish.string()) +
                              "; complete -C 'skiffline send --to K' | cut -f1")},
  };
  const std::map<std::string, std::string> offered{
      {"bash", "Kitchen\\ PC\nKettle\n"}, {"zsh", "Kitchen PC\nLaptop\nKettle\n"},
      {"fish", "Kettle\nKitchen PC\n"}};
  for (const auto& each : shells) {
    SCOPED_TRACE(each.shell);
    const auto fresh = runCommand(each.command);
    EXPECT_EQ(fresh.exitCode, 0) << fresh.output;
    EXPECT_EQ(fresh.output, offered.at(each.shell));
  }
  ASSERT_EQ(runCommand("touch -d '2 minutes ago' " +
                       shellQuote((cache / "skiffline" / "aliases").string()))
                .exitCode,
            0);
  for (const auto& each : shells) {
    SCOPED_TRACE(each.shell);
    const auto stale = runCommand(each.command);
    EXPECT_EQ(stale.output.find("Kitchen"), std::string::npos) << stale.output;
  }
  const auto syntax = runCommand("zsh -n " + shellQuote(zsh.string()) + " && fish -n " +
                                 shellQuote(fish.string()) + " && bash -n " +
                                 shellQuote(bash.string()));
  EXPECT_EQ(syntax.exitCode, 0) << syntax.output;
}

}  // namespace
}  // namespace skiffline::test
