#include "cli/terminal_questions.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "util/log_safe.hpp"

namespace skiffline::cli {
namespace {

constexpr std::string_view kPrompt = "Accept? [y/N] ";

std::string sizeText(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string describe(const OfferQuestion& offer) {
  std::string text = logSafe(offer.senderAlias) + " (" + offer.sender.ip + ") offers " +
                     std::to_string(offer.fileCount) +
                     (offer.fileCount == 1 ? " file, " : " files, ") + sizeText(offer.totalBytes);
  if (offer.message) return text + ":\n  " + logSafe(*offer.message);
  for (const auto& name : offer.firstNames) text += "\n  " + logSafe(name);
  if (offer.fileCount > offer.firstNames.size())
    text += "\n  and " + std::to_string(offer.fileCount - offer.firstNames.size()) + " more";
  return text;
}

std::string describe(const BrowserQuestion& browser) {
  return "A browser at " + logSafe(browser.ip) + " (" + logSafe(browser.deviceInfo) +
         ") asks to download the shared files.";
}

}  // namespace

std::string describeQuestion(const Question& question) {
  return std::visit([](const auto& asked) { return describe(asked); }, question);
}

bool acceptsAnswer(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  std::string lower;
  for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "y" || lower == "yes";
}

TerminalQuestions::TerminalQuestions(int inputFd, std::ostream& out) : _input(inputFd), _out(out) {}

TerminalQuestions::~TerminalQuestions() {
  if (_reader.joinable()) _reader.detach();
}

void TerminalQuestions::start(boost::asio::any_io_executor core) {
  _reader = std::thread([this, core = std::move(core), guard = _lifetime.guard()] {
    const auto hand = [&](std::optional<std::string> line) {
      boost::asio::post(core, [this, guard, line = std::move(line)] {
        if (guard) answer(line);
      });
    };
    std::string line;
    char buffer[512];
    for (;;) {
      const auto n = ::read(_input, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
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
  if (_inputEnded) return reply(false);
  _questions.push_back(Asked{.id = id, .text = describeQuestion(question), .reply = std::move(reply)});
  if (!_asking) askNext();
}

void TerminalQuestions::withdraw(QuestionId id) {
  for (auto it = _questions.begin(); it != _questions.end(); ++it) {
    if (it->id != id) continue;
    const bool asked = _asking && it == _questions.begin();
    _questions.erase(it);
    if (asked) {
      _out << "\n(no longer waiting: the question was withdrawn)" << std::endl;
      _asking = false;
      askNext();
    }
    return;
  }
}

void TerminalQuestions::askNext() {
  if (_questions.empty()) return;
  _asking = true;
  _out << _questions.front().text << "\n" << kPrompt << std::flush;
}

void TerminalQuestions::answer(std::optional<std::string> line) {
  if (!line) _inputEnded = true;
  // A line typed with no question asked answers nothing.
  while (_asking && !_questions.empty()) {
    auto asked = std::move(_questions.front());
    _questions.pop_front();
    _asking = false;
    asked.reply(line && acceptsAnswer(*line));
    if (!_inputEnded) {
      askNext();
      return;
    }
    _asking = !_questions.empty();  // with no more input, the rest are declined in turn
  }
}

}  // namespace skiffline::cli
