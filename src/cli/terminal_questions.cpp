#include "cli/terminal_questions.hpp"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <istream>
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

TerminalQuestions::TerminalQuestions(std::istream& in, std::ostream& out) : _in(in), _out(out) {}

TerminalQuestions::~TerminalQuestions() {
  if (_reader.joinable()) _reader.detach();
}

void TerminalQuestions::start(boost::asio::any_io_executor core) {
  _reader = std::thread([this, core = std::move(core), guard = _lifetime.guard()] {
    std::string line;
    for (;;) {
      std::optional<std::string> read;
      if (std::getline(_in, line)) read = line;
      boost::asio::post(core, [this, guard, read] {
        if (guard) answer(read);
      });
      if (!read) return;
    }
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
