#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/user_agent_analyzer.hpp"

namespace skiffline {
namespace {

struct Case {
  std::string label;
  std::optional<std::string> userAgent;  // none: the request had no header
  std::optional<std::string> browser;
  std::optional<std::string> system;
  std::string description;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      {"no header", std::nullopt, std::nullopt, std::nullopt, "Unknown"},
      {"curl", "curl/8.4.0", std::nullopt, std::nullopt, "Unknown"},
      {"Firefox on Linux", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
       "Firefox", "Linux", "Firefox (Linux)"},
      {"Chrome on Windows (also says Safari)",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       "Chrome", "Windows", "Chrome (Windows)"},
      {"Chromium Edge reads as Chrome",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
       "Chrome", "Windows", "Chrome (Windows)"},
      {"Chromium Opera reads as Chrome",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 OPR/106.0.0.0",
       "Chrome", "macOS", "Chrome (macOS)"},
      {"Chrome on Android (also says Linux)",
       "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.6099.144 Mobile Safari/537.36",
       "Chrome", "Android", "Chrome (Android)"},
      {"Safari on iPhone",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
       "Safari", "iOS", "Safari (iOS)"},
      {"iPad presenting itself as a Mac",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.2 Safari/605.1.15",
       "Safari", "macOS", "Safari (macOS)"},
      {"old iPad", "Mozilla/5.0 (iPad; CPU OS 12_0 like Mac OS X)", std::nullopt, "iOS", "iOS"},
      {"iPod", "Mozilla/5.0 (iPod touch; CPU iPhone OS 12_0)", std::nullopt, "iOS", "iOS"},
      {"Presto Opera", "Opera/9.80 (X11; Linux i686) Presto/2.12.388 Version/12.16", "Opera",
       "Linux", "Opera (Linux)"},
      {"legacy Edge marker alone", "SomeShell Edg/18", "Edge", std::nullopt, "Edge"},
      {"Internet Explorer 10", "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)",
       "Internet Explorer", "Windows", "Internet Explorer (Windows)"},
      {"Internet Explorer 11", "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko",
       "Internet Explorer", "Windows", "Internet Explorer (Windows)"},
      {"Win inside a word", "SnowWinterApp/2.0", std::nullopt, "Windows", "Windows"},
      {"insomnia alone", "insomnia/2023.5.8", "Insomnia", std::nullopt, "Insomnia"},
      {"matching is case-sensitive", "firefox chrome windows", std::nullopt, std::nullopt,
       "Unknown"},
      {"empty header", "", std::nullopt, std::nullopt, "Unknown"},
  };
  return table;
}

TEST(UserAgent, NamesBrowserAndSystemByFirstMarkerFound) {
  const UserAgentAnalyzer analyzer;
  for (const auto& c : cases()) {
    if (!c.userAgent) continue;
    SCOPED_TRACE(c.label);
    EXPECT_EQ(analyzer.getBrowser(*c.userAgent), c.browser);
    EXPECT_EQ(analyzer.getOS(*c.userAgent), c.system);
  }
}

TEST(UserAgent, DescribesRequesterAsBrowserAndSystemOrUnknown) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.label);
    const auto header = c.userAgent ? std::optional<std::string_view>(*c.userAgent) : std::nullopt;
    EXPECT_EQ(describeUserAgent(header), c.description);
  }
}

}  // namespace
}  // namespace skiffline
