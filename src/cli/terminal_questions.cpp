#include "cli/terminal_questions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/describe/enum_to_string.hpp>

#include "transfers/transfer_text.hpp"
#include "util/log_safe.hpp"

namespace skiffline::cli {
namespace {

constexpr std::string_view kPrompt = "Accept? [y/N] ";

std::string lowerTrimmed(std::string_view text) {
  std::string result;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0)
      result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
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
  return text;
}

TerminalQuestions::TerminalQuestions(int input, TerminalOutput& output, bool acceptAll)
    : _input(input), _output(output), _acceptAll(acceptAll) {
  std::array<int, 2> pipe{};
  if (::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  _wakeRead = UniqueFd(pipe[0]);
  _wakeWrite = UniqueFd(pipe[1]);
  _thread = std::thread([this] { askInTurn(); });
}

TerminalQuestions::~TerminalQuestions() {
  {
    const std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _changed.notify_all();
  [[maybe_unused]] const auto written = ::write(_wakeWrite.get(), "s", 1);
  _thread.join();
}

void TerminalQuestions::ask(QuestionId id, const Question& question, Reply reply) {
  const auto* offer = std::get_if<OfferQuestion>(&question);
  if (offer == nullptr) return reply(false);
  {
    const std::lock_guard lock(_mutex);
    _waiting.push_back(Waiting{id, *offer, std::move(reply)});
  }
  _changed.notify_all();
}

void TerminalQuestions::withdraw(QuestionId id) {
  const std::lock_guard lock(_mutex);
  std::erase_if(_waiting, [id](const Waiting& waiting) { return waiting.id == id; });
  if (_asking == id) {
    _askingWithdrawn = true;
    [[maybe_unused]] const auto written = ::write(_wakeWrite.get(), "w", 1);
  }
}

void TerminalQuestions::askInTurn() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock lock(_mutex);
      _changed.wait(lock, [this] { return _stopping || !_waiting.empty(); });
      if (_stopping) return;
      next = std::move(_waiting.front());
      _waiting.pop_front();
      _asking = next.id;
      _askingWithdrawn = false;
    }
    const auto offer = describeOffer(next.offer);
    Answer answer = Answer::yes;
    if (_acceptAll) {
      _output.write(offer + "Accepted (--yes).\n");
    } else if (_inputEnded) {
      answer = Answer::inputEnded;
      _output.write(offer + "Declined: standard input has ended.\n");
    } else {
      // What was typed before the question was shown is no answer to it.
      if (::isatty(_input) == 1) ::tcflush(_input, TCIFLUSH);
      _output.write(offer + std::string(kPrompt));
      answer = readAnswer();
    }
    {
      const std::lock_guard lock(_mutex);
      _asking.reset();
      if (_askingWithdrawn) answer = Answer::withdrawn;
    }
    switch (answer) {
      case Answer::yes:
        next.reply(true);
        break;
      case Answer::no:
        _output.write("Declined.\n");
        next.reply(false);
        break;
      case Answer::inputEnded:
        if (!std::exchange(_inputEnded, true)) _output.write("Declined: standard input has ended.\n");
        next.reply(false);
        break;
      case Answer::withdrawn:
        // The core forgot the question: its reply would be ignored.
        _output.write("\nThe offer was withdrawn: the sender stopped waiting, or time ran out.\n");
        break;
      case Answer::stopped:
        return;
    }
  }
}

std::optional<TerminalQuestions::Answer> TerminalQuestions::woken() {
  std::array<char, 16> drained{};
  while (::read(_wakeRead.get(), drained.data(), drained.size()) > 0) {
  }
  const std::lock_guard lock(_mutex);
  if (_stopping) return Answer::stopped;
  if (_askingWithdrawn) return Answer::withdrawn;
  return std::nullopt;
}

TerminalQuestions::Answer TerminalQuestions::readAnswer() {
  std::string line;
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{.fd = _input, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = _wakeRead.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Answer::inputEnded;
    }
    if (watched[1].revents != 0) {
      if (const auto why = woken()) return *why;
    }
    if (watched[0].revents == 0) continue;
    std::array<char, 256> chunk{};
    const auto got = ::read(_input, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      _output.write("\n");
      return Answer::inputEnded;
    }
    for (const char c : std::string_view(chunk.data(), static_cast<std::size_t>(got))) {
      if (c == '\n') {
        const auto said = lowerTrimmed(line);
        return said == "y" || said == "yes" ? Answer::yes : Answer::no;
      }
      if (line.size() < kMaxAnswerCharacters) line += c;
    }
  }
}

}  // namespace skiffline::cli
