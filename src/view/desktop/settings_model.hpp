#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "store/start_choices.hpp"

namespace skiffline {

class QuestionsModel;

// The settings view: the device's name, "Ask before receiving" and the folder files go to, as
// the user chose them, kept in the configuration folder. A change takes effect at once (through
// the hooks the window gives) and is kept. GUI thread.
class StoredSettings : public QObject {
  Q_OBJECT
  // The chosen name; empty while none is chosen (a new random alias each run).
  Q_PROPERTY(QString name READ name NOTIFY changed)
  // The alias this device announces now: the chosen name, or this run's own.
  Q_PROPERTY(QString alias READ alias NOTIFY changed)
  // The folder received files go to now, and whether the user chose it.
  Q_PROPERTY(QString folder READ folder NOTIFY changed)
  Q_PROPERTY(bool folderChosen READ folderChosen NOTIFY changed)
  // The line about a settings file that could not be read; empty when there is none.
  Q_PROPERTY(QString problem READ problem NOTIFY changed)

 public:
  // How a change reaches the running core: the alias announced and served, the folder for the
  // next offer.
  struct Hooks {
    std::function<void(std::string alias)> rename;
    std::function<void(std::string folder)> changeFolder;
    // The key pairs this run uses, kept when a name is first chosen: peers that heard this
    // device under them know it still.
    std::function<std::optional<KeptIdentity>()> runningIdentity;
  };

  // Reads what is stored now; each file that cannot be used is a line on `err`.
  StoredSettings(StoreFolders folders, std::ostream& err, QObject* parent = nullptr);

  const StartChoices& choices() const { return _choices; }
  // The chosen folder while it is one; none: the Downloads folder.
  std::optional<std::string> destinationFolder() const;
  // Keeps the switch "Ask before receiving" of `questions`: set from the stored choice now,
  // and each change is kept.
  void follow(QuestionsModel& questions);
  // Given once the core has started: the alias it announces and where files go now.
  void connectCore(Hooks hooks, const std::string& alias, const std::string& folder);

  QString name() const;
  QString alias() const { return QString::fromStdString(_alias); }
  QString folder() const { return QString::fromStdString(_folder); }
  bool folderChosen() const { return _choices.settings.folder.has_value(); }
  QString problem() const { return QString::fromStdString(_problem); }

  // Each gives "" when the change was made and kept, else why not, in words for the view.
  Q_INVOKABLE QString setName(const QString& name);
  // A local path or a file: URL, as a folder dialog gives it.
  Q_INVOKABLE QString setFolder(const QString& folder);

 signals:
  void changed();

 private:
  // Writes `settings`; "" or why it could not.
  QString keep(const Settings& settings);

  StoreFolders _folders;
  StartChoices _choices;
  std::string _problem;
  std::string _alias;
  std::string _folder;
  Hooks _hooks;
};

}  // namespace skiffline
