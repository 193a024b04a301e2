// The settings view of the real window in a network namespace of its own: a name chosen there
// is announced and served at once and after every restart (then under the same key pairs),
// "Ask before receiving" survives a restart, and a damaged settings file is said in one line
// and leaves the window as it starts with nothing chosen.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_harness.hpp"
#include "support/command.hpp"
#include "support/netns.hpp"

namespace skiffline::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";

bool ok(const json::value& answer) {
  return answer.as_object().at("ok").as_bool();
}

const json::object& settingsOf(const json::object& dump) {
  return dump.at("settings").as_object();
}

class AppSettings : public App {
 protected:
  std::unique_ptr<AppUnderTest> start() {
    auto app = std::make_unique<AppUnderTest>(_netns, _home.path());
    waitForServer(_netns, kLoopback);
    return app;
  }

  void stop(std::unique_ptr<AppUnderTest>& app) {
    ASSERT_TRUE(ok(app->command("close")));
    EXPECT_EQ(app->waitForExit(), 0) << app->output();
    app.reset();
  }

  json::object served() {
    return bodyOf(curlFrom(_netns, serverUrl(kLoopback, "/api/skiffline/v2/info"))).as_object();
  }

  void openSettings(AppUnderTest& app) {
    ASSERT_TRUE(ok(app.command("click-named settingsButton")));
    app.waitForScreen([](const json::object& now) { return settingsOf(now).at("opened").as_bool(); },
                      "the settings view");
  }

  void screenshot(AppUnderTest& app, const std::string& name) {
    EXPECT_TRUE(ok(app.command("screenshot " + artefactPath(name).string()))) << name;
  }

  Netns _netns{"appsettings"};
  TemporaryFolder _home;
};

TEST_F(AppSettings, ANameAndAskChosenInTheViewTakeEffectAtOnceAndSurviveRestarts) {
  auto app = start();
  EXPECT_TRUE(text(app->dump(), "alias").starts_with("TAMBLIX-"));
  openSettings(*app);
  ASSERT_TRUE(ok(app->command("type-into settingsNameField Kitchen laptop")));
  ASSERT_TRUE(ok(app->command("click-named settingsNameButton")));
  app->waitForScreen([](const json::object& now) { return text(now, "alias") == "Kitchen laptop"; },
                     "the new name in the header");
  EXPECT_TRUE(eventually([&] { return served().at("alias").as_string() == "Kitchen laptop"; },
                         AppUnderTest::kPatience))
      << "served at once";
  // The keys it runs with now are the ones it keeps: a peer that heard it knows it still.
  std::string fingerprint(served().at("fingerprint").as_string());
  ASSERT_TRUE(ok(app->command("click-named settingsAskSwitch")));
  const auto asked = app->waitForScreen(
      [](const json::object& now) { return settingsOf(now).at("ask").as_bool(); }, "ask on");
  EXPECT_TRUE(asked.at("ask").as_object().at("checked").as_bool()) << "one switch, two places";
  EXPECT_EQ(text(settingsOf(asked), "name"), "Kitchen laptop");
  screenshot(*app, "settings-view.png");
  stop(app);

  for (int run = 0; run < 2; ++run) {
    app = start();
    const auto dump = app->dump();
    EXPECT_EQ(text(dump, "alias"), "Kitchen laptop") << "run " << run;
    EXPECT_TRUE(dump.at("ask").as_object().at("checked").as_bool()) << "run " << run;
    const auto info = served();
    EXPECT_EQ(info.at("alias").as_string(), "Kitchen laptop");
    EXPECT_EQ(info.at("fingerprint").as_string(), fingerprint) << "the same keys after a restart";
    stop(app);
  }
}

TEST_F(AppSettings, ANameThatCannotBeOneIsRefusedInWords) {
  auto app = start();
  const auto alias = text(app->dump(), "alias");
  openSettings(*app);
  ASSERT_TRUE(ok(app->command("type-into settingsNameField " + std::string(300, 'x'))));
  ASSERT_TRUE(ok(app->command("click-named settingsNameButton")));
  const auto refused = app->waitForScreen(
      [](const json::object& now) { return !text(settingsOf(now), "nameError").empty(); },
      "the refusal");
  EXPECT_NE(text(settingsOf(refused), "nameError").find("longer than the 256"), std::string::npos);
  EXPECT_EQ(text(refused, "alias"), alias);
  EXPECT_FALSE(fs::exists(_home.path() / ".config/skiffline/settings.json"));
  stop(app);
}

TEST_F(AppSettings, ADamagedSettingsFileIsSaidAndTheWindowStartsAsWithNothingChosen) {
  const auto file = _home.path() / ".config/skiffline/settings.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"name\": \"Kit";
  auto app = start();
  EXPECT_NE(app->output().find("settings.json is not valid JSON"), std::string::npos)
      << app->output();
  EXPECT_TRUE(text(app->dump(), "alias").starts_with("TAMBLIX-"));
  openSettings(*app);
  const auto open = app->dump();
  EXPECT_NE(text(settingsOf(open), "problem").find("not valid JSON"), std::string::npos);
  screenshot(*app, "settings-view-damaged.png");
  stop(app);
  EXPECT_EQ(readFile(file), "{\"name\": \"Kit") << "only read, never overwritten";
}

}  // namespace
}  // namespace skiffline::test
