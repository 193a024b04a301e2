/*
 * Names the browser and the operating system in a user-agent header by looking for known
 * substrings. Two ordered tables go through the same search, and the two results, either of which
 * may be missing, are joined into one label.
 */
#include "server/user_agent_analyzer.hpp"

#include <array>

namespace skiffline {
namespace {

// `substring` is matched with its case, so "Win" is not found in "Darwin"; `name` is what the
// label shows.
struct Marker {
  std::string_view substring;
  std::string_view name;
};

// Order matters: Chromium-based browsers also say "Safari", and Edge and Opera also say
// "Chrome"; the first marker found wins.
constexpr std::array<Marker, 7> kSystems{{
    {"Win", "Windows"},
    {"Android", "Android"},
    {"Macintosh", "macOS"},
    {"iPhone", "iOS"},
    {"iPad", "iOS"},
    {"iPod", "iOS"},
    {"X11", "Linux"},
}};

constexpr std::array<Marker, 9> kBrowsers{{
    {"Firefox", "Firefox"},
    {"Chrome", "Chrome"},
    {"Safari", "Safari"},
    {"Opera", "Opera"},
    {"OPR", "Opera"},
    {"Edg", "Edge"},
    {"MSIE", "Internet Explorer"},
    {"Trident", "Internet Explorer"},
    {"insomnia", "Insomnia"},
}};

constexpr std::string_view kUnknown = "Unknown";

// The order of the table decides, not the position in the text: with both "Android" and "X11"
// present, the system is Android.
template <std::size_t N>
std::optional<std::string> firstMatch(const std::array<Marker, N>& markers,
                                      std::string_view userAgent) {
  for (const auto& marker : markers) {
    if (userAgent.find(marker.substring) != std::string_view::npos) {
      return std::string(marker.name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UserAgentAnalyzer::getOS(std::string_view userAgent) const {
  return firstMatch(kSystems, userAgent);
}

std::optional<std::string> UserAgentAnalyzer::getBrowser(std::string_view userAgent) const {
  return firstMatch(kBrowsers, userAgent);
}

std::string describeUserAgent(std::optional<std::string_view> userAgent) {
  if (!userAgent) return std::string(kUnknown);
  const UserAgentAnalyzer analyzer;
  const auto browser = analyzer.getBrowser(*userAgent);
  const auto system = analyzer.getOS(*userAgent);
  // "Firefox" and "Windows" give "Firefox (Windows)"; with no system found the label is just
  // "Firefox".
  if (browser && system) return *browser + " (" + *system + ")";
  if (browser) return *browser;
  if (system) return *system;
  // An empty header or one without a known marker ends here, with the same label as a missing
  // header.
  return std::string(kUnknown);
}

}  // namespace skiffline
