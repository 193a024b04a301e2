#include "store/start_choices.hpp"

#include <exception>

namespace skiffline {

StartChoices loadStartChoices(const StoreFolders& folders) {
  StartChoices choices;
  const SettingsFile settings(folders.config);
  if (!settings.problem().empty())
    choices.problems.push_back(settings.problem() + "; the defaults are used");
  choices.settings = settings.settings();
  choices.trusted = std::make_shared<TrustedDevices>(folders.data);
  if (const auto problem = choices.trusted->problem(); !problem.empty())
    choices.problems.push_back(problem + "; no device is trusted until it is fixed or one is trusted again");
  // From a chosen name or a first trust on, this device is known again after a restart.
  if (!choices.settings.name && choices.trusted->empty()) return choices;
  try {
    std::string problem;
    choices.identity = keptOrNewIdentity(folders.data, problem);
    if (!problem.empty())
      choices.problems.push_back(problem + "; it was moved aside and a new identity made");
  } catch (const std::exception& error) {
    choices.problems.push_back(std::string("this device's identity cannot be kept: ") +
                               error.what() + "; new key pairs are used for this run");
  }
  return choices;
}

}  // namespace skiffline
