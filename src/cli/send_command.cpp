#include "cli/send_command.hpp"

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/core_services.hpp"
#include "cli/exit_status.hpp"
#include "cli/send_progress.hpp"
#include "store/trusted_devices.hpp"
#include "cli/send_target.hpp"
#include "cli/transfer_summary.hpp"
#include "client/file_sender.hpp"
#include "controller/skiffline_controller.hpp"
#include "model/dto/file_dto.hpp"
#include "util/gcc12_string_warnings.hpp"
#include "util/exception_text.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using namespace cli;

// One send on the core thread: finding the device, connecting, waiting for its answer,
// uploading, and Ctrl-C in any of them. It ends once, with the exit status.
class SendRun {
 public:
  SendRun(CoreServices& core, const SendCommand& command, std::ostream& out, std::ostream& err,
          const TerminalStreams& streams)
      : _core(core),
        _command(command),
        _err(err),
        _progress(progressStreamsFor(out, err, streams, command.verbose, command.json,
                                     core.loop().get_executor()),
                  TransferDirection::outgoing),
        _interrupt(core.loop(), SIGINT, SIGTERM) {
    awaitInterrupt();
  }

  std::future<int> ended() { return _ended.get_future(); }
  // What escaped run(): nothing should, but the process must end all the same.
  void failed(const std::exception_ptr& error) {
    const auto text = describeException(error);
    log::httpClient()->error("The send failed: {}", text);
    _err << "skiffline send: " << inWords(text) << std::endl;
    end(kSendNotAllSent);
  }

  asio::awaitable<void> run(std::optional<SendTarget> target, std::vector<OfferedFile> files) {
    if (!target) target = co_await findTarget();
    if (!target) co_return;
    const auto shown = target->alias.empty() ? target->address : logSafe(target->alias);
    _err << "Connecting to " << shown << " (" << target->address << ":" << target->port << ")\u2026"
         << std::endl;
    _sender = _core.controller()->makeSender(*target, std::move(files));
    _sender->onEvent([this](const TransferEvent& event) {
      if (const auto* file = std::get_if<TransferFileChanged>(&event))
        _uploading = _uploading || file->file.status != FileStatus::queue;
      // A receiver that waits for its user: that person may trust this device, and compares
      // the code shown there with this one, while deciding.
      if (const auto* changed = std::get_if<TransferChanged>(&event)) {
        if (!_codeShown && !_sender->receiverFingerprint().empty() &&
            changed->transfer.message == waitingText(changed->transfer.peerAlias)) {
          _codeShown = true;
          _progress.clearLine();
          _err << "Verification code "
               << verificationCode(_sender->receiverFingerprint(), _core.fingerprint().text())
               << " (the receiver shows the same if its user trusts this device)" << std::endl;
        }
      }
      _progress.apply(event);
    });
    co_await _sender->run();
    const auto& transfer = _sender->transfer();
    // Mostly the receiver's own words ("message" of its answer): never raw to a terminal.
    if (!transfer.message.empty()) {
      _progress.clearLine();
      const auto why = inWords(logSafe(transfer.message));
      const auto hint =
          transfer.state == TransferState::failed ? whatToTry(transfer.message) : std::string();
      _err << "skiffline send: " << why << (hint.empty() ? "" : "; " + hint) << std::endl;
    }
    _progress.summary(transfer);
    end(_interrupted                            ? kExitInterrupted
        : transfer.state == TransferState::done ? kSendAllSent
                                                : kSendNotAllSent);
  }

 private:
  SKIFFLINE_GCC12_STRING_WARNINGS_OFF
  asio::awaitable<std::optional<SendTarget>> findTarget() {
    auto& controller = *_core.controller();
    // Named, not a temporary of the co_await below: GCC 12 destroys such temporaries twice.
    std::function<asio::awaitable<std::vector<Device>>()> beside = [client = _core.httpClient(),
                                                                    own = _core.fingerprint().text()]() {
      return devicesHeardBesideBut(client, kServerPort, own);
    };
    const auto device = co_await findByAlias(controller, _command.to, _command.wait, beside);
    const auto& heard = controller.devices().items();
    if (!device) {
      const auto like = countNamedLike(heard, _command.to);
      const auto wanted = "\"" + logSafe(_command.to) + "\"";
      const auto within = " within " + std::to_string(_command.wait.count()) + " s";
      _err << "skiffline send: "
           << (like > 1 ? std::to_string(like) + " devices named " + wanted + " were heard" +
                              within + " (any case): give an address instead"
                        : "no device named " + wanted + " was heard" + within + " (any case)")
           << "; heard: " << aliasesHeard(heard) << std::endl;
      end(kSendUsageError);
      co_return std::nullopt;
    }
    auto target = sendTargetOf(*device);
    if (!target) {
      _err << "skiffline send: " << logSafe(device->alias) << " announces a port no server can have"
           << std::endl;
      end(kSendUsageError);
    }
    co_return target;
  }
  SKIFFLINE_GCC12_STRING_WARNINGS_ON

  // Ctrl-C: once uploads are under way the receiver is told (the cancel call) and removes what
  // it has of the file under way; before that there is nothing to tell but the connection's
  // end, and the process ends at once. A second Ctrl-C ends it at once in any case.
  void awaitInterrupt() {
    _interrupt.async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      const bool first = !std::exchange(_interrupted, true);
      if (_sender) _sender->cancel();
      _progress.clearLine();
      if (first && _uploading) {
        _err << "\nskiffline send: cancelling (Ctrl-C again ends at once)" << std::endl;
        return awaitInterrupt();
      }
      _err << "\nskiffline send: interrupted" << std::endl;
      end(kExitInterrupted);
    });
  }

  void end(int status) {
    if (std::exchange(_hasEnded, true)) return;
    _interrupt.cancel();
    _ended.set_value(status);
  }

  CoreServices& _core;
  const SendCommand& _command;
  std::ostream& _err;
  SendProgress _progress;
  asio::signal_set _interrupt;
  std::shared_ptr<FileSender> _sender;
  bool _uploading = false;
  bool _interrupted = false;
  bool _codeShown = false;
  bool _hasEnded = false;
  std::promise<int> _ended;
};

}  // namespace

int runSendCommand(const SendCommand& command, std::ostream& out, std::ostream& err,
                   const TerminalStreams& streams) {
  registerFileDtoMapper();
  auto target = addressTarget(command.to);
  if (!target && looksLikeAddress(command.to)) {
    err << "skiffline send: \"" << logSafe(command.to)
        << "\" is no address (such as 10.0.0.5 or 10.0.0.5:53317) and no alias; check it"
        << std::endl;
    return kSendUsageError;
  }
  // -v: the log's lines too, with the HTTP client's requests and answers.
  command.verbose ? log::debugLines() : log::silence();
  // The core of this process, with no server: its discovery finds the device named, its
  // identity and its one outbound TLS set-up send the files. Made before the files are looked
  // at, so that its identity (an RSA key, whose making takes a while) is made while they are.
  // Destroyed only where nothing was sent; otherwise never, as in the other commands: the
  // process ends right after, perhaps in the middle of a connection.
  auto* values = new ProcessValues{};
  auto* core = new CoreServices(*values, CoreSettings{.serve = false, .alias = command.alias, .identity = command.identity});
  const auto unused = [&](int status) {
    delete core;
    delete values;
    return status;
  };
  std::vector<OfferedFile> files;
  std::vector<Unsendable> unsendable;
  try {
    if (command.text) {
      files.push_back(offeredText(*command.text));
    } else {
      files = collectOfferedFiles(command.paths, &unsendable);
    }
  } catch (const std::runtime_error& error) {  // NoSuchFile, BadTextMessage
    err << "skiffline send: " << error.what() << std::endl;
    return unused(kSendUsageError);
  }
  for (const auto& each : unsendable)
    err << "skiffline send: cannot send " << logSafe(each.path) << ": " << each.why << std::endl;
  if (files.empty()) {
    err << "skiffline send: nothing to send: "
        << (unsendable.empty() ? "the folders hold no files" : "no file can be read") << std::endl;
    return unused(unsendable.empty() ? kSendUsageError : kSendNotAllSent);
  }
  // Before the core starts, so that Ctrl-C is caught from the first moment.
  auto* run = new SendRun(*core, command, out, err, streams);
  auto ended = run->ended();
  core->start();
  asio::co_spawn(core->loop(), run->run(std::move(target), std::move(files)),
                 [run](const std::exception_ptr& error) {
                   if (error) run->failed(error);
                 });
  const int status = ended.get();
  // Files that could not be offered were not sent: the send as a whole did not all go.
  return status == kSendAllSent && !unsendable.empty() ? kSendNotAllSent : status;
}

}  // namespace skiffline
