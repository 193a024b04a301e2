#include "cli/receive_command.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/core_services.hpp"
#include "cli/exit_status.hpp"
#include "cli/headless.hpp"
#include "cli/send_progress.hpp"
#include "cli/terminal_output.hpp"
#include "cli/terminal_questions.hpp"
#include "cli/this_device.hpp"
#include "store/store_folders.hpp"
#include "transfers/transfers_service.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline::cli {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// A file's bar is drawn again at most this often: a session tells every chunk that arrives.
constexpr std::chrono::milliseconds kRedrawInterval{100};

// Follows the incoming session on the core thread and shows it as `send` shows its own; tells
// `ended` how the first session ended once it is closed (kExitOk: every file arrived).
class ReceiveFollower {
 public:
  ReceiveFollower(TerminalOutput& output, ProgressStreams streams, std::function<void(int)> ended)
      : _output(output), _streams(std::move(streams)), _ended(std::move(ended)) {}

  void apply(const ReceiveEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
  }

 private:
  // What was last drawn of a file, and when. A new entry starts as queue, so a file's first change
  // to another status is drawn at once.
  struct Drawn {
    FileStatus status = FileStatus::queue;
    SteadyClock::time_point at{};
  };

  void on(const SessionOpened& e) {
    // A session still waiting for its answer is begun by SessionAccepted instead, so a declined
    // offer gets no progress display.
    if (e.session.status != SessionStatus::waiting) begin(e.session);
  }
  void on(const SessionAccepted& e) { begin(e.session); }

  void on(const FileChanged& e) {
    if (e.sessionId != _transfer.id) return;
    const auto status = e.file.status();
    auto drawn = _drawn.find(e.fileId);
    if (drawn == _drawn.end()) drawn = _drawn.emplace(e.fileId, Drawn{}).first;
    const auto now = SteadyClock::now();
    if (status == drawn->second.status && now - drawn->second.at < kRedrawInterval) return;
    // Only the files under way are remembered: a session may bring 100,000.
    if (isFileDone(status)) {
      _drawn.erase(drawn);
    } else {
      drawn->second = Drawn{status, now};
    }
    // The file's value form only for what is drawn: progress comes far more often.
    const auto lock = _output.lock();
    _progress->apply(TransferFileChanged{e.fileId, e.file.transfer()});
  }

  void on(const SessionEnded& e) {
    if (e.session.sessionId != _transfer.id) return;
    const auto status = e.session.status;
    _transfer.state = status == SessionStatus::finished            ? TransferState::done
                      : status == SessionStatus::canceledBySender ? TransferState::cancelled
                                                                  : TransferState::doneWithErrors;
    _transfer.files = e.session.files;
    const auto lock = _output.lock();
    _progress->summary(_transfer);
    _transfer.files = {};
  }

  void on(const SessionClosed& e) {
    if (e.reason == CloseReason::abandoned) {
      const auto lock = _output.lock();
      if (_progress) _progress->clearLine();
      _output.stream(lock) << "The sender went quiet; what it had not sent is not coming."
                           << std::endl;
    }
    const bool clean = e.sessionId == _transfer.id && e.reason == CloseReason::ended &&
                       _transfer.state == TransferState::done;
    _transfer = Transfer{};
    _drawn.clear();
    if (_ended) std::exchange(_ended, {})(clean ? kExitOk : kExitFailed);
  }

  void begin(const ReceiveSessionState& session) {
    _transfer = Transfer{.id = session.sessionId,
                         .direction = TransferDirection::incoming,
                         .peerAlias = session.senderAlias,
                         .peerAddress = session.sender.ip};
    _drawn.clear();
    std::uint64_t bytes = 0;
    for (const auto file : session.files)
      bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size(), 0));
    _transfer.files = session.files;
    _transfer.totalBytes = bytes;
    const auto lock = _output.lock();
    _progress = std::make_unique<SendProgress>(_streams, TransferDirection::incoming);
    _progress->apply(TransferChanged{_transfer});
    _transfer.files = {};
  }

  TerminalOutput& _output;
  ProgressStreams _streams;
  std::function<void(int)> _ended;
  Transfer _transfer;
  std::unique_ptr<SendProgress> _progress;
  std::map<std::string, Drawn, std::less<>> _drawn;
};

void printBanner(TerminalOutput& output, const ThisDevice& device, const std::string& folder) {
  output.write("Receiving as " + device.alias + " on " + addressesText(device.addresses) +
               " (port " + std::to_string(device.port) + "); files go to " + folder + "\n" +
               "Fingerprint " + device.fingerprint.shortForm() + "; Ctrl-C stops.\n");
}

}  // namespace

int runReceiveCommand(const ReceiveCommand& command, std::ostream& out, std::ostream& err,
                      const TerminalStreams& streams) {
  if (!command.yes && ::isatty(STDIN_FILENO) != 1) {
    err << "skiffline receive: standard input is not a terminal to ask on; give --yes to accept "
           "every offer without asking"
        << std::endl;
    return kExitUsage;
  }
  // -v: the log's lines too, with the HTTP client's requests and answers.
  command.verbose ? log::debugLines() : log::silence();
  // Made here and never destroyed, as in the other commands: the process ends right after the
  // core's thread has, and the thread that asks may still wait for input then.
  auto* values = &receivingProcessValues(command.destination);
  // Status and questions on standard error; what was saved on standard output.
  auto* output = new TerminalOutput(err, streams.errIsTerminal);
  auto* questions = new TerminalQuestions(STDIN_FILENO, err, command.yes);
  auto* core = new CoreServices(*values, CoreSettings{.decisionPort = questions,
                                                      .alias = command.alias,
                                                      .identity = command.identity,
                                                      .trusted = command.trusted.get()});
  if (command.trusted) {
    const bool kept = command.identity.has_value();
    questions->offerTrust([core, kept, trusted = command.trusted](const OfferQuestion& offer) {
      const auto& fingerprint = *offer.provenFingerprint;
      try {
        trusted->trust({.fingerprint = fingerprint, .alias = offer.senderAlias});
        // From the first trust on, this device stays the one the other may come to trust too.
        const auto running = kept ? std::nullopt : core->runningIdentity();
        if (running) writeKeptIdentity(storeFolders().data, *running);
      } catch (const std::system_error& error) {
        return std::string("Accepted, but not trusted: ") + error.what();
      }
      return "Trusted " + logSafe(offer.senderAlias) + " by its key. Verification code " +
             verificationCode(core->serverFingerprint(), fingerprint) +
             ": the same code must show on the sender's screen.";
    });
  }
  // Written on the core thread, read once it has ended.
  auto* result = new std::optional<int>();
  auto* startFailure = new std::string();
  // Ctrl-C ends it as every terminal command ends after one; SIGTERM, as a service is stopped.
  auto* signalled = new bool(false);
  core->stopOnSignals([result, signalled](int signal) {
    *signalled = true;
    result->emplace(signal == SIGINT ? kExitInterrupted : kExitOk);
  });
  auto* grace = new asio::steady_timer(core->loop());
  const auto progress = progressStreamsFor(out, err, streams, command.verbose, command.json,
                                           core->loop().get_executor());
  auto* follower = new ReceiveFollower(*output, progress, [core, result, grace,
                                                            once = command.once](int code) {
    if (!once) return;
    result->emplace(code);
    // A declined sender is still to hear its answer.
    grace->expires_after(kAnswersHeardGrace);
    grace->async_wait([core](boost::system::error_code) { core->stop(); });
  });
  core->receiveController().session().onEvent(
      [follower](const ReceiveEvent& event) { follower->apply(event); });
  core->start([core, output, questions, startFailure](std::exception_ptr error) {
    if (error) {
      *startFailure = startFailureText(error);
      core->stop();
      return;
    }
    questions->start(core->loop().get_executor());
    asio::co_spawn(
        core->loop(),
        [core, output]() -> asio::awaitable<void> {
          printBanner(*output, co_await describeThisDevice(*core),
                      core->values().defaultDestinationDirectory);
        },
        asio::detached);
  });
  core->join();
  out.flush();
  if (!startFailure->empty()) {
    err << "skiffline receive: " << *startFailure << std::endl;
    return kExitFailed;
  }
  if (*signalled) output->write("\nStopped.\n");
  return result->value_or(kExitInterrupted);
}

}  // namespace skiffline::cli
