// The nearby devices on the screen: the registry on a core thread of its own tells each change
// by key, and the model on this (the GUI) thread keeps its own rows, row by row.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "controller/skiffline_controller.hpp"
#include "platform/url_opener.hpp"
#include "support/manual_clock.hpp"
#include "view/desktop/device_list_model.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace skiffline {
namespace {

using namespace std::chrono_literals;

int argc = 1;
char name[] = "view_tests";
char* argv[] = {name, nullptr};

void app() {
  static QCoreApplication instance(argc, argv);
}

Device device(const std::string& alias, const std::string& fingerprint, const std::string& ip) {
  return Device{.ip = ip, .version = "2.1", .port = 53317, .fingerprint = fingerprint,
                .alias = alias};
}

struct OpenedUrls final : UrlOpener {
  bool openUrl(const std::string& url) override {
    urls.push_back(url);
    return true;
  }
  std::vector<std::string> urls;
};

// What the screen was told since the step before.
struct Told {
  int inserted = 0;
  int changed = 0;
  int removed = 0;
  int resets = 0;
  bool operator==(const Told&) const = default;
};

class DeviceListOnScreen : public ::testing::Test {
 protected:
  DeviceListOnScreen() {
    app();
    // Heard before the screen was built.
    controller->merge(device("A", "FA", "10.0.0.1"));
    _core = std::thread([this] { core.run(); });
  }
  ~DeviceListOnScreen() override {
    _work.reset();
    _core.join();
  }

  // Runs `step` on the core thread, then lets this thread take what it handed over.
  template <class Step>
  void onCore(Step step) {
    std::promise<void> done;
    boost::asio::post(core, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
    QCoreApplication::processEvents();
  }

  void follow(DeviceListModel& model) {
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [this](const QModelIndex&, int first, int last) { told.inserted += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [this](const QModelIndex&, int first, int last) { told.removed += last - first + 1; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [this](const QModelIndex& first, const QModelIndex& last) {
                       told.changed += last.row() - first.row() + 1;
                     });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++told.resets; });
  }

  static std::vector<std::string> aliases(const DeviceListModel& model) {
    std::vector<std::string> shown;
    for (int row = 0; row < model.rowCount(); ++row)
      shown.push_back(model.data(model.index(row), DeviceListModel::AliasRole).toString().toStdString());
    return shown;
  }

  Told takeTold() { return std::exchange(told, {}); }

  ManualClock clock;
  ExpiryCache cache{clock};
  ProcessValues values;
  boost::asio::io_context core;
  std::shared_ptr<SkifflineController> controller = std::make_shared<SkifflineController>(
      ControllerOptions{.core = core.get_executor(), .values = &values, .cache = &cache,
                        .startServer = [] {}});
  std::shared_ptr<OpenedUrls> opened = std::make_shared<OpenedUrls>();
  Told told;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work{
      core.get_executor()};
  std::thread _core;
};

TEST_F(DeviceListOnScreen, EachChangeOfTheRegistryTouchesItsOwnRow) {
  DeviceListModel model(controller, opened, "Me", core.get_executor());
  follow(model);
  const struct {
    const char* name;
    std::function<void()> onCore;
    std::vector<std::string> shown;
    Told told;
  } steps[] = {
      {"the screen starts from the list as it is", [] {}, {"A"}, {.inserted = 1}},
      {"a new device comes in as a row at the end",
       [&] { controller->merge(device("B", "FB", "10.0.0.2")); }, {"A", "B"}, {.inserted = 1}},
      {"a device heard under a new alias changes its row",
       [&] { controller->merge(device("A2", "FA", "10.0.0.1")); }, {"A2", "B"}, {.changed = 1}},
      {"heard again as it is shown: nothing to redraw",
       [&] { controller->merge(device("A2", "FA", "10.0.0.1")); }, {"A2", "B"}, {}},
      {"a device gone quiet leaves, the others stay",
       [&] {
         clock.advance(31s);
         controller->merge(device("B", "FB", "10.0.0.2"));
         controller->removeExpired();
       },
       {"B"}, {.removed = 1}},
      {"Refresh empties it", [&] { controller->refresh(); }, {}, {.removed = 1}},
  };
  for (const auto& step : steps) {
    onCore(step.onCore);
    // Refresh posts its clearing to the core: one more turn there.
    onCore([] {});
    EXPECT_EQ(aliases(model), step.shown) << step.name;
    EXPECT_EQ(takeTold(), step.told) << step.name;
    EXPECT_EQ(model.count(), static_cast<int>(step.shown.size())) << step.name;
  }
}

// A flood of made-up devices while the screen is busy: it takes them as one batch, in which each
// device that came and went meanwhile is not there at all, and ends with the registry's list.
// GCC 12 misjudges the string code inlined here (see util/gcc12_string_warnings.hpp).
SKIFFLINE_GCC12_STRING_WARNINGS_OFF
TEST_F(DeviceListOnScreen, AFloodWhileTheScreenIsBusyEndsWithTheRegistrysList) {
  DeviceListModel model(controller, opened, "Me", core.get_executor());
  onCore([] {});
  follow(model);
  std::vector<std::string> listed;
  std::promise<void> flooded;
  boost::asio::post(core, [&] {
    for (std::size_t i = 0; i < kMaxNearbyDevices * 3; ++i)
      controller->merge(device("D" + std::to_string(i), "F" + std::to_string(i),
                               "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    for (const auto& d : controller->devices().items()) listed.push_back(d.alias);
    flooded.set_value();
  });
  flooded.get_future().wait();
  QCoreApplication::processEvents();
  EXPECT_EQ(aliases(model), listed);
  EXPECT_EQ(takeTold(), (Told{.inserted = static_cast<int>(kMaxNearbyDevices), .removed = 1}))
      << "only the rows shown before and those listed now are told";
  // The rows the screen keeps are those it shows: a device's page is the one at that row.
  model.visitDevice(1);
  EXPECT_EQ(opened->urls, std::vector<std::string>{devicePageUrl(controller->devices()[1])});
}
SKIFFLINE_GCC12_STRING_WARNINGS_ON

}  // namespace
}  // namespace skiffline
