#include "cli/terminal_questions.hpp"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ostream>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/describe/enum_to_string.hpp>

#include "transfers/transfer_text.hpp"
#include "util/log_safe.hpp"

namespace skiffline::cli {
namespace {

constexpr std::string_view kPrompt = "Accept? [y/N] ";
constexpr std::string_view kTrustPrompt = "Accept? [y/N/t] ";

std::string trimmedLower(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.remove_suffix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
    line.remove_prefix(1);
  std::string lower;
  for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string describe(const OfferQuestion& offer) {
  return describeOffer(offer);
}

std::string describe(const BrowserQuestion& browser) {
  return "A browser at " + logSafe(browser.ip) + " (" + logSafe(browser.deviceInfo) +
         ") asks to download the shared files.\n";
}

}  // namespace

std::string describeOffer(const OfferQuestion& offer) {
  const auto& sender = offer.sender;
  std::string text = logSafe(offer.senderAlias) + " (" + logSafe(sender.ip) + ", " +
                     boost::describe::enum_to_string(sender.deviceType, "desktop");
  if (sender.deviceModel) text += " \"" + logSafe(*sender.deviceModel) + "\"";
  text += ") offers " + std::to_string(offer.fileCount) +
          (offer.fileCount == 1 ? " file, " : " files, ") + transfer_text::bytes(offer.totalBytes) +
          ":\n";
  for (const auto& name : offer.firstNames) text += "  " + logSafe(name) + "\n";
  if (offer.fileCount > offer.firstNames.size())
    text += "  and " + std::to_string(offer.fileCount - offer.firstNames.size()) + " more\n";
  if (offer.message) text += "Message: " + logSafe(*offer.message, kMaxMessageCharacters) + "\n";
  if (offer.notTheTrusted)
    text += "This is NOT the trusted device " + logSafe(*offer.notTheTrusted) +
            ": it uses its name but cannot prove its key.\n";
  return text;
}

std::string describeQuestion(const Question& question) {
  return std::visit([](const auto& asked) { return describe(asked); }, question);
}

bool acceptsAnswer(std::string_view line) {
  const auto lower = trimmedLower(line);
  return lower == "y" || lower == "yes";
}

TerminalQuestions::TerminalQuestions(int inputFd, std::ostream& out, bool acceptAll)
    : _input(inputFd), _out(out), _acceptAll(acceptAll) {}

TerminalQuestions::~TerminalQuestions() {
  // Destroying a std::thread that is still joinable would terminate the program. One that was
  // never started is not joinable.
  if (_reader.joinable()) _reader.detach();
}

void TerminalQuestions::start(boost::asio::any_io_executor core) {
  if (_acceptAll) return;  // nothing is read: every question is accepted as it comes
  _reader = std::thread([this, core = std::move(core), guard = _lifetime.guard()] {
    const auto hand = [&](std::optional<std::string> line) {
      // The guard is tested inside the posted handler, not before posting, because this object may
      // go away while the line waits in the executor's queue.
      boost::asio::post(core, [this, guard, line = std::move(line)] {
        if (guard) answer(line);
      });
    };
    std::string line;
    char buffer[512];
    for (;;) {
      const auto n = ::read(_input, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a read error are treated alike: both leave the loop and hand over an
      // empty optional.
      if (n <= 0) break;
      for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
        if (c == '\n') {
          hand(std::exchange(line, {}));
        } else if (line.size() < kMaxAnswerBytes) {
          line += c;
        }
      }
    }
    hand(std::nullopt);
  });
}

void TerminalQuestions::ask(QuestionId id, const Question& question, Reply reply) {
  if (_acceptAll) {
    _out << describeQuestion(question) << "Accepted (--yes)." << std::endl;
    return reply(true);
  }
  if (_inputEnded) {
    _out << describeQuestion(question) << "Declined: standard input has ended." << std::endl;
    return reply(false);
  }
  _questions.push_back(
      Asked{.id = id,
            .text = describeQuestion(question),
            .reply = std::move(reply),
            .asker = std::holds_alternative<BrowserQuestion>(question) ? "browser" : "sender"});
  if (const auto* offer = std::get_if<OfferQuestion>(&question);
      offer && offer->provenFingerprint && !offer->notTheTrusted && _trust)
    _questions.back().trustable = *offer;
  if (!_asking) askNext();
}

void TerminalQuestions::withdraw(QuestionId id) {
  for (auto it = _questions.begin(); it != _questions.end(); ++it) {
    if (it->id != id) continue;
    // Worked out before the erase, which invalidates the iterator.
    const bool asked = _asking && it == _questions.begin();
    const auto asker = it->asker;
    _questions.erase(it);
    if (asked) {
      _out << "\n(no longer waiting: the " << asker << " stopped waiting, or time ran out)"
           << std::endl;
      _asking = false;
      askNext();
    }
    return;
  }
}

void TerminalQuestions::askNext() {
  if (_questions.empty()) return;
  _asking = true;
  // What was typed before the question was shown is no answer to it.
  if (::isatty(_input) == 1) ::tcflush(_input, TCIFLUSH);
  const auto& front = _questions.front();
  _out << front.text << (front.trustable ? kTrustPrompt : kPrompt) << std::flush;
}

void TerminalQuestions::answer(std::optional<std::string> line) {
  if (!line) {
    if (!_inputEnded && _asking) _out << "\nDeclined: standard input has ended." << std::endl;
    _inputEnded = true;
  }
  // A line typed with no question asked answers nothing.
  while (_asking && !_questions.empty()) {
    auto asked = std::move(_questions.front());
    _questions.pop_front();
    _asking = false;
    const bool trusts = line && asked.trustable && trimmedLower(*line) == "t";
    const bool accepted = trusts || (line && acceptsAnswer(*line));
    if (line && !accepted) _out << "Declined." << std::endl;
    if (trusts) _out << _trust(*asked.trustable) << std::endl;
    asked.reply(accepted);
    if (!_inputEnded) {
      askNext();
      return;
    }
    _asking = !_questions.empty();  // with no more input, the rest are declined in turn
  }
}

}  // namespace skiffline::cli
