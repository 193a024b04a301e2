#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The settings the user chose, kept in settings.json of the configuration folder. What is not
// chosen is absent, and then the program behaves as with no settings at all.
namespace skiffline {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
  // The device's name, announced as its alias; none: a new random alias each run.
  std::optional<std::string> name{};
  // Ask before receiving; none: not chosen, which is off.
  std::optional<bool> ask{};
  // Where received files go; none: the Downloads folder.
  std::optional<std::string> folder{};

  bool asks() const { return ask.value_or(false); }
};

// The keys `skiffline settings KEY VALUE` takes, in the order they are listed.
inline constexpr std::string_view kSettingName = "name";
inline constexpr std::string_view kSettingAsk = "ask";
inline constexpr std::string_view kSettingFolder = "folder";
inline constexpr std::string_view kSettingKeys[] = {kSettingName, kSettingAsk, kSettingFolder};

// Why an alias the user chose cannot be one: empty, too long for peers to show, or with
// control characters or bytes that are not UTF-8 (which peers would show as escapes). Empty
// when it can.
std::string whyNotAnAlias(const std::string& alias);

// "on" and "off" (any case) for ask; none for anything else.
std::optional<bool> onOffValue(std::string_view text);
std::string_view onOffText(bool on);

// settings.json of one configuration folder.
class SettingsFile {
 public:
  // Reads the file now. A damaged one leaves every setting unchosen and problem() says why.
  explicit SettingsFile(std::filesystem::path folder);

  const Settings& settings() const { return _settings; }
  // One line: the file and what is wrong with it; empty when it was read or is not there.
  const std::string& problem() const { return _problem; }
  const std::filesystem::path& path() const { return _file; }

  // Keeps `settings` (what is none is removed from the file), leaving keys of the file that are
  // not settings of this program as they were. A damaged file is moved aside first. Throws
  // std::system_error when the file cannot be written.
  void save(const Settings& settings);

 private:
  std::filesystem::path _file;
  Settings _settings;
  std::string _problem;
};

}  // namespace skiffline
