#include "cli/settings_command.hpp"

#include <exception>
#include <ostream>
#include <system_error>

#include "cli/command_line.hpp"
#include "cli/exit_status.hpp"
#include "store/kept_identity.hpp"
#include "store/settings.hpp"

namespace skiffline::cli {
namespace {

void list(const Settings& settings, std::ostream& out) {
  out << "name    "
      << settings.name.value_or("(none chosen: a new TAMBLIX-xxxxxx each run)") << "\n"
      << "ask     " << onOffText(settings.asks()) << "\n"
      << "folder  " << settings.folder.value_or("(none chosen: the Downloads folder)") << "\n";
}

// From the moment a name is chosen this device stays recognisable: its key pairs are kept.
void keepIdentity(const StoreFolders& folders, std::ostream& out, std::ostream& err) {
  try {
    std::string problem;
    const auto identity = keptOrNewIdentity(folders.data, problem);
    if (!problem.empty()) err << kProgramName << ": " << problem << "; it was moved aside\n";
    out << "This device keeps its identity from now on: fingerprint "
        << identity.device.certificateHash.substr(0, 16) << "\n";
  } catch (const std::exception& error) {
    err << kProgramName << ": this device's identity cannot be kept: " << error.what() << "\n";
  }
}

}  // namespace

int runSettingsCommand(const SettingsCommand& command, const StoreFolders& folders,
                       std::ostream& out, std::ostream& err) {
  SettingsFile file(folders.config);
  if (!file.problem().empty())
    err << kProgramName << ": " << file.problem() << "; the defaults are shown"
        << (command.key ? " and it is moved aside" : "") << "\n";
  if (!command.key) {
    list(file.settings(), out);
    return kExitOk;
  }
  auto settings = file.settings();
  if (*command.key == kSettingName) settings.name = command.value;
  if (*command.key == kSettingAsk) settings.ask = onOffValue(command.value);
  if (*command.key == kSettingFolder) settings.folder = command.value;
  try {
    file.save(settings);
  } catch (const std::system_error& error) {
    err << kProgramName << ": " << error.what() << std::endl;
    return kExitFailed;
  }
  out << *command.key << " set to "
      << (*command.key == kSettingAsk ? std::string(onOffText(settings.asks())) : command.value)
      << "\n";
  if (*command.key == kSettingName) keepIdentity(folders, out, err);
  return kExitOk;
}

}  // namespace skiffline::cli
