#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/device.hpp"

// What this device may ask its user before it answers a peer, and what can become of a
// question. The receive side asks about offers of files, the sharing side about browsers.
namespace skiffline {

// Offers that wait for the user at once; more are answered as a busy device answers.
inline constexpr std::size_t kMaxWaitingOffers = 8;
// Browsers that wait for the user at once; more are declined.
inline constexpr std::size_t kMaxWaitingBrowsers = 16;
// A question nobody answers in this time is declined.
inline constexpr std::chrono::minutes kQuestionTimeout{5};
// How many file names an offer shows; the rest are counted.
inline constexpr std::size_t kOfferNamesShown = 5;

// Another device offers files.
struct OfferQuestion {
  std::string sessionId;
  Device sender;  // its address as we see it; model and type as it says
  std::string senderAlias;
  std::size_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  std::vector<std::string> firstNames;  // kOfferNamesShown at most, in the order offered
  std::optional<std::string> message;   // an offer of one text is that text
  // The fingerprint of the key the sender proved it holds on the connection of its offer;
  // none when it proved none (any peer but ours, a browser, a replayer).
  std::optional<std::string> provenFingerprint{};
  // The trusted device whose alias or address this sender uses without proving its key: the
  // user is told it is not that device.
  std::optional<std::string> notTheTrusted{};
};

// A browser asks to download what this device shares.
struct BrowserQuestion {
  std::string ip;
  std::string deviceInfo;  // "Firefox (Linux)", or "Unknown"
};

using Question = std::variant<OfferQuestion, BrowserQuestion>;
using QuestionId = std::uint64_t;

enum class Verdict {
  accepted,
  declined,   // by the user
  timedOut,   // nobody answered in kQuestionTimeout
  withdrawn,  // the asker stopped waiting (its peer went away)
  busy,       // too many questions of its kind waited already
};

}  // namespace skiffline
