// Skiffline: finds devices on the local network and receives files from them.
//
// Two threads: Qt's main thread runs the screen; the core (server, discovery, the nearby
// device list) runs on its own io_context thread, so key generation or a slow disk never
// freezes the window. The screen only ever sees snapshots the controller publishes.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include <QtQml/qqml.h>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>

#include "controller/skiffline_controller.hpp"
#include "platform/platform_integrations.hpp"
#include "skiffline_core/controller/http_client_provider.hpp"
#include "skiffline_core/util/core_context.hpp"
#include "skiffline_core/util/descriptor_limit.hpp"
#include "skiffline_core/util/directories.hpp"
#include "skiffline_core/util/instance_registry.hpp"
#include "view/desktop/device_list_model.hpp"
#include "view/desktop/ui_probe.hpp"

namespace {

using namespace skiffline;

constexpr const char* kShellUrl = "qrc:/skiffline/view/desktop/ApplicationShell.qml";
constexpr const char* kQmlModule = "Skiffline";
constexpr int kQmlModuleMajor = 1;
constexpr int kQmlModuleMinor = 0;
// The Material style's light theme stands in for "the toolkit's default light theme".
constexpr const char* kStyle = "Material";

// Runs the core's io_context on a thread of its own for the whole run. An error that
// escapes a handler is printed and the loop goes on: one failed start (a port in use)
// must not take the window down with it.
class CoreThread {
 public:
  CoreThread() : _guard(coreContext().get_executor()), _thread([] { runCore(); }) {}
  ~CoreThread() {
    coreContext().stop();
    _thread.join();
  }
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

 private:
  static void runCore() {
    for (;;) {
      try {
        coreContext().run();
        return;
      } catch (const std::exception& error) {
        std::cerr << "Skiffline: uncaught asynchronous error: " << error.what() << std::endl;
      } catch (...) {
        std::cerr << "Skiffline: uncaught asynchronous error of unknown type" << std::endl;
      }
    }
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _guard;
  std::thread _thread;
};

void resolveFolders(PlatformFolders& folders) {
  setDefaultDestinationDirectory(getDefaultDestinationDirectory(folders));
  setDefaultCacheDirectory(getDefaultCacheDirectory(folders));
}

void configureShell() {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QQuickStyle::setStyle(kStyle);
  qmlRegisterType<DeviceListModel>(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "DeviceListModel");
}

// Nothing is torn down: the server, discovery and the list live until the process ends.
// Destroying them on the way out, under the core thread's feet or after its event loop
// is gone, could only turn a clean exit into a crash.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto integrations = registerPlatformIntegrations(std::cerr);

  QGuiApplication app(argc, argv);
  raiseDescriptorLimit();
  SkipVerifyHttpOverrides::install();
  resolveFolders(*integrations.folders);

  CoreThread core;
  // put returns the controller that is registered, which is this one: nothing else has
  // offered one yet. startServer sets the alias before it returns; the rest of its work
  // (keys, server, discovery) goes on on the core thread while the window comes up.
  auto controller = put(std::make_shared<SkifflineController>());
  try {
    controller->startServer();
  } catch (const std::exception& error) {
    // Whatever fails in the start, the window still opens with what there is.
    std::cerr << "Skiffline: the start failed: " << error.what() << std::endl;
  }

  configureShell();
  QQmlApplicationEngine engine;
  engine.load(QUrl(QString::fromLatin1(kShellUrl)));
  if (engine.rootObjects().isEmpty()) {
    std::cerr << "Skiffline: the screen could not be loaded" << std::endl;
    endProcess(EXIT_FAILURE);
  }
  auto probe = UiProbe::fromEnvironment(qobject_cast<QQuickWindow*>(engine.rootObjects().front()));
  endProcess(app.exec());
}
