#include "store/settings.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "model/device.hpp"
#include "store/json_file.hpp"
#include "util/log_safe.hpp"

namespace skiffline {
namespace {

// A value of the wrong type counts as not chosen: the rest of the file still holds.
Settings settingsOf(const boost::json::object& object) {
  Settings settings;
  if (const auto* name = object.if_contains(kSettingName); name && name->is_string()) {
    std::string text(name->as_string());
    if (whyNotAnAlias(text).empty()) settings.name = std::move(text);
  }
  if (const auto* ask = object.if_contains(kSettingAsk); ask && ask->is_bool())
    settings.ask = ask->as_bool();
  if (const auto* folder = object.if_contains(kSettingFolder); folder && folder->is_string()) {
    std::string text(folder->as_string());
    if (text.starts_with('/')) settings.folder = std::move(text);
  }
  return settings;
}

template <typename T>
void put(boost::json::object& object, std::string_view key, const std::optional<T>& value) {
  if (value) {
    object[key] = *value;
  } else {
    object.erase(key);
  }
}

}  // namespace

std::string whyNotAnAlias(const std::string& alias) {
  if (alias.empty()) return "is empty";
  // Peers show it escaped where it would steer a terminal: the user chose it to be read.
  if (logSafe(alias, std::string::npos) != alias) return "holds control characters or is not UTF-8";
  if (logSafe(alias, kMaxAliasCharacters) != alias)
    return "is longer than the " + std::to_string(kMaxAliasCharacters) + " characters peers show";
  return {};
}

std::optional<bool> onOffValue(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "on") return true;
  if (lower == "off") return false;
  return std::nullopt;
}

std::string_view onOffText(bool on) {
  return on ? "on" : "off";
}

SettingsFile::SettingsFile(std::filesystem::path folder)
    : _file(std::move(folder) / kSettingsFileName) {
  auto read = readJsonFile(_file);
  if (read.state == JsonFileRead::State::damaged) {
    _problem = read.problem;
    return;
  }
  _settings = settingsOf(read.object);
}

void SettingsFile::save(const Settings& settings) {
  auto read = readJsonFile(_file);
  auto object = read.state == JsonFileRead::State::read ? std::move(read.object)
                                                        : boost::json::object{};
  put(object, kSettingName, settings.name);
  put(object, kSettingAsk, settings.ask);
  put(object, kSettingFolder, settings.folder);
  // Settings hold no secret, but nobody else needs to read them either.
  writeJsonFile(_file, object, 0600);
  _settings = settings;
  _problem.clear();
}

}  // namespace skiffline
