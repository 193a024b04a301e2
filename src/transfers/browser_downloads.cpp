#include "transfers/browser_downloads.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace skiffline {
namespace {

// The name a download's transfer shows when its browser's session is already gone.
constexpr const char* kUnnamedBrowser = "Browser";
constexpr const char* kCutOff = "The download was cut off";

// The downloads under way, by their number; each leaves once it has ended.
class DownloadTransfers {
 public:
  DownloadTransfers(WebShare& share, TransfersService& transfers)
      : _share(share), _transfers(transfers) {}

  void apply(const BrowserDownload& download) {
    const auto& sent = download.sent;
    auto found = _open.find(download.download);
    if (found == _open.end()) {
      // A small file's download is told once, as it ends: it begins as it ended, and its
      // transfer is made only if a view is to show it.
      if (sent.ended) {
        _transfers.addEnded([number = download.download, ip = download.ip, file = download.file,
                             sent, browser = browserName(download.ip)]() mutable {
          auto transfer = transferOf(number, std::move(ip), *file, std::move(browser));
          transfer.state = endStateOf(sent);
          transfer.files.put(file->id, fileOf(*file, sent));
          transfer.doneBytes = sent.bytes;
          return transfer;
        });
        return;
      }
      found = open(download);
    }
    auto& transfer = found->second;
    _transfers.applyOutgoing(transfer.id,
                             TransferFileChanged{download.file->id, fileOf(*download.file, sent)});
    if (!sent.ended) return;
    transfer.state = endStateOf(sent);
    _transfers.applyOutgoing(transfer.id, TransferChanged{transfer});
    _open.erase(found);
  }

 private:
  static TransferState endStateOf(const http::FileSent& sent) {
    return sent.complete ? TransferState::done : TransferState::doneWithErrors;
  }

  static TransferFile fileOf(const FileDto& file, const http::FileSent& sent) {
    return TransferFile{
        .name = file.fileName,
        .size = file.size,
        .status = !sent.ended ? FileStatus::sending
                  : sent.complete ? FileStatus::finished
                                  : FileStatus::failed,
        .bytes = sent.bytes,
        .error = sent.ended && !sent.complete ? kCutOff : "",
    };
  }

  static Transfer transferOf(std::uint64_t download, std::string ip, const FileDto& file,
                             std::string browser) {
    return Transfer{
        .id = browserDownloadTransferId(download),
        .direction = TransferDirection::outgoing,
        .peerAlias = std::move(browser),
        .peerAddress = std::move(ip),
        .totalBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)),
        // Nothing here can cut a download short: its transfer offers no "Cancel".
        .cancellable = false,
    };
  }

  std::map<std::uint64_t, Transfer>::iterator open(const BrowserDownload& download) {
    auto transfer =
        transferOf(download.download, download.ip, *download.file, browserName(download.ip));
    transfer.files.put(download.file->id, TransferFile{.name = download.file->fileName,
                                                       .size = download.file->size,
                                                       .status = FileStatus::sending});
    _transfers.addOutgoing(transfer);
    // What is kept here is for telling how it ended, which needs no files; sharing them with
    // the service would make its every change of the file copy them first.
    transfer.files = {};
    return _open.emplace(download.download, std::move(transfer)).first;
  }

  // What the browser of `ip` said it was; its session is named by its address.
  std::string browserName(const std::string& ip) const {
    // Looked up only when the transfer opens, so the name stays if the session ends later; a
    // session with empty deviceInfo gets the fallback name too.
    const auto& state = _share.current();
    const auto* session = state ? state->sessions.find(ip) : nullptr;
    return session && !session->deviceInfo.empty() ? session->deviceInfo : kUnnamedBrowser;
  }

  WebShare& _share;
  TransfersService& _transfers;
  std::map<std::uint64_t, Transfer> _open;
};

}  // namespace

std::string browserDownloadTransferId(std::uint64_t download) {
  return "browser-download-" + std::to_string(download);
}

void followBrowserDownloads(WebShare& share, TransfersService& transfers) {
  auto downloads = std::make_shared<DownloadTransfers>(share, transfers);
  // Copies of the listener share one DownloadTransfers, which lives as long as the last of them.
  share.onEvent([downloads](const WebShareEvent& event) {
    if (const auto* download = std::get_if<BrowserDownload>(&event)) downloads->apply(*download);
  });
}

}  // namespace skiffline
