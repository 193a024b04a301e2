#include "cli/start_choices_text.hpp"

#include <filesystem>
#include <ostream>

#include "cli/command_line.hpp"

namespace skiffline::cli {

StartChoices startChoicesReported(std::ostream& err) {
  auto choices = loadStartChoices(storeFolders());
  for (const auto& problem : choices.problems) err << kProgramName << ": " << problem << "\n";
  err.flush();
  return choices;
}

std::string aliasFor(const std::string& given, const StartChoices& choices) {
  if (!given.empty()) return given;
  return choices.settings.name.value_or("");
}

std::optional<std::string> destinationFor(const std::optional<std::string>& given,
                                          const StartChoices& choices, std::ostream& err) {
  if (given || !choices.settings.folder) return given;
  std::error_code error;
  if (std::filesystem::is_directory(*choices.settings.folder, error))
    return choices.settings.folder;
  err << kProgramName << ": the chosen folder " << *choices.settings.folder
      << " is not there; files go to the Downloads folder" << std::endl;
  return std::nullopt;
}

}  // namespace skiffline::cli
