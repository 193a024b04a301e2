#include "cli/share_command.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/core_services.hpp"
#include "cli/exit_status.hpp"
#include "cli/line_output.hpp"
#include "cli/qr_text.hpp"
#include "cli/terminal_questions.hpp"
#include "cli/this_device.hpp"
#include "controller/share_links.hpp"
#include "controller/shared_files.hpp"
#include "model/dto/file_dto.hpp"
#include "util/descriptor_limit.hpp"
#include "util/clock.hpp"
#include "util/directories.hpp"
#include "util/interval_gate.hpp"
#include "util/log_safe.hpp"
#include "util/logging.hpp"
#include "util/xdg_folders.hpp"

namespace skiffline::cli {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kName = "skiffline share: ";
constexpr std::chrono::seconds kRefusalLineInterval{10};
constexpr std::size_t kRefusalAddresses = 256;

// What the terminal shows of the sharing as it goes; core thread.
class SharePrinter {
 public:
  // Downloads are results, on `lines`; who was let in or declined is status, on `err`.
  SharePrinter(std::shared_ptr<LineOutput> lines, std::ostream& err)
      : _lines(std::move(lines)), _out(_lines->stream()), _err(err) {}

  void operator()(const WebShareEvent& event) {
    std::visit([this](const auto& told) { show(told); }, event);
  }

 private:
  void show(const SharingChanged&) {}
  void show(const BrowserWaiting&) {}  // the question says it
  void show(const BrowserAccepted& accepted) {
    _err << "Accepted " << logSafe(accepted.session.ip) << " ("
         << logSafe(accepted.session.deviceInfo) << ")." << std::endl;
  }
  void show(const BrowserRemoved& removed) {
    _err << "Declined " << logSafe(removed.sessionId) << "." << std::endl;
  }
  void show(const BrowserDownload& download) {
    if (!download.sent.ended) return;
    // One write to the stream: a browser fetching small files makes a line per file.
    std::string line = download.sent.complete ? "Sent " : "Not sent ";
    line += logSafe(download.file->fileName);
    line += " to ";
    line += logSafe(download.ip);
    line += download.sent.complete ? "." : ": the download was cut off.";
    _out << line;
    _lines->endLine();
  }

  std::shared_ptr<LineOutput> _lines;
  std::ostream& _out;
  std::ostream& _err;
};

void printLinks(std::ostream& out, const std::vector<std::string>& links, std::size_t files,
                bool yes, bool drawCode) {
  out << "Sharing " << files << (files == 1 ? " file" : " files")
      << " with the browsers on this network. Open:" << "\n";
  for (const auto& link : links) out << "  " << link << "\n";
  if (drawCode) {
    // Failing to draw the code must not end the sharing, so the exception stops here.
    try {
      out << qrText(QrCode(links.front()));
    } catch (const std::exception&) {
      // A link too long for a code: the text above serves.
    }
  }
  out << (yes ? "Every browser may download." : "Each browser is asked about here.")
      << " Ctrl-C stops sharing." << std::endl;
}

// The files the command shares; none, said on `err`, when it cannot run.
std::optional<std::vector<SharedFile>> filesToShare(const ShareCommand& command,
                                                    bool inIsTerminal, std::ostream& err) {
  if (!command.yes && !inIsTerminal) {
    err << kName << "no terminal to ask on whether a browser may download; "
        << "give --yes to let every browser download" << std::endl;
    return std::nullopt;
  }
  registerFileDtoMapper();
  std::vector<SharedFile> files;
  try {
    files = sharedFilesOf(collectOfferedFiles(command.paths));
  } catch (const NoSuchFile& error) {
    err << kName << error.what() << std::endl;
    return std::nullopt;
  }
  if (files.empty()) {
    err << kName << "nothing to share: the folders hold no files" << std::endl;
    return std::nullopt;
  }
  return files;
}

}  // namespace

int runShareCommand(const ShareCommand& command, int inputFd, std::ostream& out,
                    std::ostream& err, bool inIsTerminal, bool outIsTerminal) {
  auto chosen = filesToShare(command, inIsTerminal, err);
  if (!chosen) return kShareUsageError;
  auto files = std::move(*chosen);

  // -v: the log's lines too, with the HTTP client's requests and answers.
  command.verbose ? log::debugLines() : log::silence();
  raiseDescriptorLimit();
  XdgPlatformFolders folders;
  // Never destroyed, as in the headless mode: the process ends right after the core's thread.
  auto* values = new ProcessValues{
      .defaultDestinationDirectory = getDefaultDestinationDirectory(folders),
      .defaultCacheDirectory = getDefaultCacheDirectory(folders),
  };
  // With --yes no browser waits (offers of files never reach the port: they are refused below).
  auto* questions = command.yes ? nullptr : new TerminalQuestions(inputFd, err);
  auto* core = new CoreServices(*values, CoreSettings{.decisionPort = questions, .alias = command.alias, .identity = command.identity});
  auto& share = core->webShare();
  // A question on the terminal follows the lines before it: those are written as they end there.
  auto lines = std::make_shared<LineOutput>(out, outIsTerminal, core->loop().get_executor());
  share.onEvent(SharePrinter(lines, err));
  // A device that only shares takes no files: an offer is answered as a busy device answers it,
  // and told here, at most once per kRefusalLineInterval for each address, so that a peer
  // offering in a loop cannot flood the terminal.
  auto* refusals = new IntervalGate(systemClock(), kRefusalLineInterval, kRefusalAddresses);
  core->receiveController().refuseOffers([&err, refusals](const std::string& ip) {
    if (!refusals->admit(ip)) return;
    err << "Refused an offer of files from " << logSafe(ip) << ": this device only shares."
        << std::endl;
  });
  // Ctrl-C ends the sharing first, so that the browsers still waiting hear that they were
  // declined, and then the run, a moment later, as the headless mode ends it. Ctrl-C ends it
  // as every command ends after one (130); SIGTERM, the way a service is stopped, with 0.
  auto* signals = new asio::signal_set(core->loop(), SIGINT, SIGTERM);
  auto* grace = new asio::steady_timer(core->loop());
  int stopped = kShareStopped;
  signals->async_wait([core, &share, &out, &err, grace, lines, &stopped](
                          boost::system::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGINT) stopped = kExitInterrupted;
    share.stopSharing();
    lines->stopWaiting();
    out.flush();
    err << "\nStopped sharing." << std::endl;
    grace->expires_after(kAnswersHeardGrace);
    grace->async_wait([core](boost::system::error_code) { core->stop(); });
  });
  const auto count = files.size();
  bool startFailed = false;
  core->start([core, &share, &out, &err, &startFailed, count, yes = command.yes, outIsTerminal,
               questions, files = std::move(files)](std::exception_ptr error) mutable {
    if (error) {
      // Said in words, as receive says it: nothing can be shared without the server.
      err << "skiffline share: " << startFailureText(error) << std::endl;
      startFailed = true;
      core->stop();
      return;
    }
    if (questions) questions->start(core->loop().get_executor());
    share.share(std::move(files), yes);
    const auto served = core->serverService().serverUtils().getStateOrNull();
    const auto port = served ? static_cast<std::uint16_t>(served->port) : kServerPort;
    printLinks(out, shareLinks(port), count, yes, outIsTerminal);
  });
  core->join();
  lines->stopWaiting();
  out.flush();
  return startFailed ? kShareStartFailed : stopped;
}

}  // namespace skiffline::cli
