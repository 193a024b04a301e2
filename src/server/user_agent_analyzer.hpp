#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skiffline {

// Names the browser and the operating system of a user-agent text. Each is the first of
// a fixed list of plain, case-sensitive substrings found anywhere in the text; version
// numbers are never read. Stateless.
class UserAgentAnalyzer {
 public:
  std::optional<std::string> getOS(std::string_view userAgent) const;
  std::optional<std::string> getBrowser(std::string_view userAgent) const;
};

// "Browser (OS)", the browser alone, the system alone, or "Unknown" when neither is
// known or the request carried no user-agent.
std::string describeUserAgent(std::optional<std::string_view> userAgent);

}  // namespace skiffline
