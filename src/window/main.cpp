// Skiffline: finds devices on the local network and receives files from them.
//
// Two threads: Qt's main thread runs the screen; the core (server, discovery, the nearby
// device list) runs on its own event loop thread, so key generation or a slow disk never
// freezes the window. The screen keeps its own rows and only ever sees the changes the core
// hands it, by value, through the GUI thread's inbox.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>

#include <QtQml/qqml.h>
#include <QCoreApplication>
#include <QApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantMap>

#include "app/core_services.hpp"
#include "window/app_hooks.hpp"
#include "window/background.hpp"
#include "platform/dbus_notifier.hpp"
#include "platform/login_start.hpp"
#include "platform/platform_integrations.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray_icon.hpp"
#include "util/descriptor_limit.hpp"
#include "util/directories.hpp"
#include "util/logging.hpp"
#include "util/process_values.hpp"
#include "server/server_service.hpp"
#include "view/desktop/add_device_model.hpp"
#include "view/desktop/device_list_model.hpp"
#include "view/desktop/gui_handoff.hpp"
#include "view/desktop/qr_code_item.hpp"
#include "view/desktop/questions_model.hpp"
#include "view/desktop/server_status_model.hpp"
#include "view/desktop/settings_model.hpp"
#include "view/desktop/share_model.hpp"
#include "view/desktop/transfers_model.hpp"

namespace {

using namespace skiffline;

constexpr const char* kShellUrl = "qrc:/skiffline/view/desktop/ApplicationShell.qml";
constexpr const char* kQmlModule = "Skiffline";
constexpr int kQmlModuleMajor = 1;
constexpr int kQmlModuleMinor = 0;
// The Material style's light theme stands in for "the toolkit's default light theme".
constexpr const char* kStyle = "Material";
// What desktops know this program by: the desktop entry (skiffline.desktop), its icon and
// the entry point's name. This executable, which the entry point execs, has another name.
constexpr const char* kDesktopName = "skiffline";
// Started at login: only the tray icon shows (the window does where there is no tray).
constexpr const char* kHiddenFlag = "--hidden";

bool hasFlag(int argc, char* argv[], std::string_view flag) {
  return std::any_of(argv + 1, argv + argc, [&](const char* arg) { return arg == flag; });
}

void configureShell(DeviceListModel& devices, TransfersModel& transfers,
                    QuestionsModel& questions, ShareModel& share, LoginStart& loginStart) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QQuickStyle::setStyle(kStyle);
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "Devices", &devices);
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "Transfers",
                               &transfers);
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "Questions",
                               &questions);
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "Share", &share);
  qmlRegisterType<QrCodeItem>(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "QrCodeImage");
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "LoginStart",
                               &loginStart);
}

// Nothing is destroyed: once the core has stopped, its objects, the models and the screen end
// with the process. Destroying them on the way out, under the feet of a thread or after its
// event loop is gone, could only turn a clean exit into a crash.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto integrations = registerPlatformIntegrations(std::cerr, app_hooks::urlOpener);

  QApplication::setApplicationName(QString::fromLatin1(kDesktopName));
  QApplication::setDesktopFileName(QString::fromLatin1(kDesktopName));
  // A widgets application only for the tray icon's menu; the screen is Qt Quick.
  QApplication app(argc, argv);
  // Closing the window decides itself whether the run ends (Background).
  QApplication::setQuitOnLastWindowClosed(false);
  const bool startHidden = hasFlag(argc, argv, kHiddenFlag);
  // One copy per user: a second start brings the first one's window forward and ends, before
  // it has made a server or a window of its own. Started hidden (at login), it only ends.
  auto* instance = new SingleInstance;
  if (!instance->claim()) {
    const bool answered = instance->askFirstCopy(!startHidden);
    if (!answered) std::cerr << "Skiffline: another copy is running but does not answer" << std::endl;
    endProcess(answered ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  raiseDescriptorLimit();
  // Made here and never destroyed (see endProcess), like everything the core is made of.
  // What the user chose before; with nothing chosen, nothing is read that changes the start.
  auto* stored = new StoredSettings(storeFolders(), std::cerr);
  auto* values = new ProcessValues{
      .defaultDestinationDirectory = stored->destinationFolder().value_or(
          getDefaultDestinationDirectory(*integrations.folders)),
      .defaultCacheDirectory = getDefaultCacheDirectory(*integrations.folders),
  };
  // The user answers the core's questions in the window, through a queue that drops none.
  auto* questions = new QuestionsModel;
  auto* port = new GuiQuestions(questions);
  stored->follow(*questions);
  CoreSettings settings{.decisionPort = port,
                        .alias = stored->choices().settings.name.value_or(""),
                        .identity = stored->choices().identity,
                        .trusted = stored->choices().trusted.get()};
  app_hooks::coreSettings(settings);
  auto* core = new CoreServices(*values, settings);
  // SIGTERM (the session ending, systemctl stop) and SIGINT (Ctrl-C) end the run as --headless
  // does: the core stops, the window closes, and the process ends with 0.
  core->stopOnSignals([inbox = GuiInbox::of(&app)](int) {
    inbox->post([] { QCoreApplication::exit(0); });
  });
  app_hooks::WindowSettings windowSettings;
  app_hooks::windowSettings(windowSettings);
  // The window says how the start went: a server that cannot start keeps discovery off, and
  // the window tells why.
  auto* serverStatus = new ServerStatusModel(windowSettings.nobodyHeardAfter);
  try {
    core->start([serverStatus](std::exception_ptr failure) {
      serverStatus->startEnded(failure, kServerPort);
    });
  } catch (const std::exception& error) {
    // Whatever fails in the start, the window still opens with what there is.
    std::cerr << "Skiffline: the start failed: " << error.what() << std::endl;
  }

  stored->connectCore({.rename = [core](std::string alias) { core->rename(std::move(alias)); },
                       .changeFolder =
                           [core](std::string folder) { core->changeDestination(std::move(folder)); },
                       .runningIdentity = [core] { return core->runningIdentity(); }},
                      values->deviceAlias, values->defaultDestinationDirectory);
  questions->setTrust([core, stored](const OfferQuestion& offer) -> QString {
    const auto& fingerprint = *offer.provenFingerprint;
    try {
      stored->choices().trusted->trust({.fingerprint = fingerprint, .alias = offer.senderAlias});
      // From the first trust on, this device stays the one the other came to trust.
      const auto running = stored->choices().identity ? std::nullopt : core->runningIdentity();
      if (running) writeKeptIdentity(storeFolders().data, *running);
    } catch (const std::exception& error) {
      return QString::fromStdString(std::string("Accepted, but not trusted: ") + error.what());
    }
    return QString::fromStdString("Trusted " + offer.senderAlias + " by its key. Verification code " +
                                  verificationCode(core->serverFingerprint(), fingerprint) +
                                  ": the same code must show on its screen.");
  });
  auto* devices = new DeviceListModel(core->controller(), integrations.urlOpener,
                                      values->deviceAlias, core->loop().get_executor());
  const auto notifier = std::make_shared<DBusNotifier>(std::cerr);
  auto* transfers = new TransfersModel(core->controller(), integrations.urlOpener, notifier);
  // The desktop says what the card says: someone waits for an answer.
  QObject::connect(questions, &QuestionsModel::asked, questions, [questions, notifier](int row) {
    notifier->notify(questions->summary(row).toStdString());
  });
  auto* share = new ShareModel(core->controller());
  auto* loginStart = new LoginStart;
  configureShell(*devices, *transfers, *questions, *share, *loginStart);
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "ServerStatus",
                               serverStatus);
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "AddDevice",
                               new AddDeviceModel(core->controller()));
  qmlRegisterSingletonInstance(kQmlModule, kQmlModuleMajor, kQmlModuleMinor, "Settings", stored);
  auto* tray = new TrayIcon(QString::fromStdString(values->deviceAlias));
  QQmlApplicationEngine engine;
  // Hidden only when the tray can bring the window back.
  engine.setInitialProperties({{QStringLiteral("visible"), !(startHidden && tray->shown())}});
  engine.load(QUrl(QString::fromLatin1(kShellUrl)));
  if (engine.rootObjects().isEmpty()) {
    std::cerr << "Skiffline: the screen could not be loaded" << std::endl;
    endProcess(EXIT_FAILURE);
  }
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().front());
  auto* background = new Background(window, tray, notifier);
  QObject::connect(instance, &SingleInstance::showRequested, background, &Background::showWindow);
  const auto extension = app_hooks::screenShown(*window, *core);
  const int status = app.exec();
  // However the window ended, closed or by a signal, the uploads under way are cut and their
  // partial files removed before the process ends.
  core->stop();
  core->join();
  log::server()->info("Stopped.");
  endProcess(status);
}
