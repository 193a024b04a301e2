#include "view/desktop/settings_model.hpp"

#include <filesystem>
#include <ostream>
#include <system_error>
#include <utility>

#include <QUrl>

#include "store/received_folder.hpp"
#include "store/settings.hpp"
#include "view/desktop/questions_model.hpp"

namespace skiffline {

StoredSettings::StoredSettings(StoreFolders folders, std::ostream& err, QObject* parent)
    : QObject(parent), _folders(std::move(folders)), _choices(loadStartChoices(_folders)) {
  for (const auto& problem : _choices.problems) err << "Skiffline: " << problem << "\n";
  err.flush();
  if (!_choices.problems.empty()) _problem = _choices.problems.front();
}

std::optional<std::string> StoredSettings::destinationFolder() const {
  std::error_code error;
  const auto& folder = _choices.settings.folder;
  if (folder && std::filesystem::is_directory(*folder, error)) return folder;
  return std::nullopt;
}

void StoredSettings::follow(QuestionsModel& questions) {
  questions.setAskBeforeReceiving(_choices.settings.asks());
  QObject::connect(&questions, &QuestionsModel::askBeforeReceivingChanged, this, [this](bool ask) {
    if (_choices.settings.ask.value_or(false) == ask && _choices.settings.ask) return;
    auto settings = _choices.settings;
    settings.ask = ask;
    keep(settings);
  });
}

void StoredSettings::connectCore(Hooks hooks, const std::string& alias,
                                 const std::string& folder) {
  _hooks = std::move(hooks);
  _alias = alias;
  _folder = folder;
  emit changed();
}

QString StoredSettings::name() const {
  return QString::fromStdString(_choices.settings.name.value_or(""));
}

QString StoredSettings::keep(const Settings& settings) {
  try {
    SettingsFile(_folders.config).save(settings);
  } catch (const std::system_error& error) {
    return QString::fromStdString(error.what());
  }
  _choices.settings = settings;
  _problem.clear();
  emit changed();
  return {};
}

QString StoredSettings::setName(const QString& name) {
  const auto alias = name.trimmed().toStdString();
  if (const auto why = whyNotAnAlias(alias); !why.empty())
    return QString::fromStdString("The name " + why + ".");
  auto settings = _choices.settings;
  settings.name = alias;
  if (auto why = keep(settings); !why.isEmpty()) return why;
  // From the first name on, this device is known again after a restart by its keys.
  try {
    std::string problem;
    auto running = !_choices.identity && _hooks.runningIdentity &&
                           !readKeptIdentity(_folders.data).identity
                       ? _hooks.runningIdentity()
                       : std::nullopt;
    if (running) {
      writeKeptIdentity(_folders.data, *running);
      _choices.identity = std::move(running);
    } else {
      _choices.identity = keptOrNewIdentity(_folders.data, problem);
    }
  } catch (const std::exception& error) {
    return QString::fromStdString(std::string("The name is kept, but not the identity: ") +
                                  error.what());
  }
  _alias = alias;
  if (_hooks.rename) _hooks.rename(alias);
  emit changed();
  return {};
}

QString StoredSettings::setFolder(const QString& folder) {
  const auto url = QUrl(folder);
  const auto path = (url.isLocalFile() ? url.toLocalFile() : folder).toStdString();
  std::error_code error;
  const auto resolved = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_directory(resolved, error))
    return QString::fromStdString(path + " is not a folder.");
  if (const auto why = whyNotForReceivedFiles(resolved))
    return QString::fromStdString(path + " " + *why + ".");
  auto settings = _choices.settings;
  settings.folder = resolved.string();
  if (auto why = keep(settings); !why.isEmpty()) return why;
  _folder = resolved.string();
  if (_hooks.changeFolder) _hooks.changeFolder(_folder);
  emit changed();
  return {};
}

}  // namespace skiffline
