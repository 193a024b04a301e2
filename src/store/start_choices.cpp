#include "store/start_choices.hpp"

#include <exception>

namespace skiffline {

StartChoices loadStartChoices(const StoreFolders& folders) {
  StartChoices choices;
  const SettingsFile settings(folders.config);
  if (!settings.problem().empty())
    choices.problems.push_back(settings.problem() + "; the defaults are used");
  choices.settings = settings.settings();
  if (!choices.settings.name) return choices;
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
