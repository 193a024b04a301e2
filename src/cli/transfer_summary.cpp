#include "cli/transfer_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "transfers/transfer_text.hpp"
#include "util/log_safe.hpp"

namespace skiffline {
namespace {

// A saved file's path is shown whole: the folder is ours and the names at most a few hundred
// characters each.
constexpr std::size_t kMaxPathCharacters = 4096;

std::uint64_t sizeOf(std::int64_t size) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
}

const char* stateWord(TransferState state) {
  switch (state) {
    case TransferState::done:
      return "done";
    case TransferState::cancelled:
      return "cancelled";
    case TransferState::failed:
      return "failed";
    case TransferState::active:
    case TransferState::doneWithErrors:
      break;
  }
  return "incomplete";
}

// How the files of an ended transfer went, from the transfer itself: the count told as files
// ended may miss those that never began.
struct Counts {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  std::uint64_t bytes = 0;
};

Counts countsOf(const Transfer& transfer) {
  Counts counts;
  for (const auto file : transfer.files) {
    if (file.status() == FileStatus::finished) {
      ++counts.done;
      counts.bytes += sizeOf(file.size());
    }
    if (file.status() == FileStatus::failed) ++counts.failed;
    if (file.status() == FileStatus::skipped) ++counts.skipped;
  }
  return counts;
}

}  // namespace

std::string elapsedText(double seconds) {
  if (seconds < 60) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
  }
  return transfer_text::duration(std::chrono::seconds(std::lround(seconds)));
}

std::string inWords(std::string_view error) {
  // Boost's "Network is unreachable [system:101 at /usr/include/boost/...:93:5 in function
  // '...']": the words are what comes before the bracket.
  static const std::regex kWhere(R"( \[[a-z.:_-]+:-?[0-9]+( at [^\]]*)?\])");
  return std::regex_replace(std::string(error), kWhere, "");
}

std::string whatToTry(std::string_view message) {
  if (message.starts_with("Could not reach the device") ||
      message.starts_with("The device did not answer"))
    return "check the address, and that the device runs Skiffline on this network with TCP "
           "port 53317 open";
  if (message.starts_with("The device is busy")) return "try again once its transfer has ended";
  return {};
}

void TransferSummary::started(SteadyClock::time_point at) {
  if (!_started) _started = at;
}

void TransferSummary::fileDone(const TransferFile& file) {
  if (file.status == FileStatus::finished) {
    ++_done;
    return;
  }
  if (file.status == FileStatus::failed) ++_failed;
  if (file.status == FileStatus::skipped) ++_skipped;
  if (_named.size() < kNamedFailures)
    _named.push_back({logSafe(file.name),
                      file.status != FileStatus::skipped ? inWords(logSafe(file.error))
                      : _direction == TransferDirection::outgoing ? "the receiver did not take it"
                                                                   : "not accepted"});
}

std::string TransferSummary::fileRecord(const TransferFile& file) const {
  const bool outgoing = _direction == TransferDirection::outgoing;
  boost::json::object record{
      {"event", "file"},
      {"status", file.status == FileStatus::finished ? (outgoing ? "sent" : "saved")
                 : file.status == FileStatus::failed ? "failed"
                                                     : "skipped"},
      {"name", logSafe(file.name)},
      {"size", sizeOf(file.size)},
  };
  if (file.status == FileStatus::finished && !outgoing)
    record["path"] = logSafe(file.path, kMaxPathCharacters);
  if (file.status == FileStatus::failed) record["error"] = inWords(logSafe(file.error));
  return boost::json::serialize(record);
}

double TransferSummary::seconds(SteadyClock::time_point now) const {
  if (!_started) return 0;
  return std::chrono::duration<double>(now - *_started).count();
}

std::string TransferSummary::line(const Transfer& transfer, SteadyClock::time_point now) const {
  const bool outgoing = _direction == TransferDirection::outgoing;
  const auto peer = transfer.peerAlias.empty() ? transfer.peerAddress : logSafe(transfer.peerAlias);
  const auto counts = countsOf(transfer);
  std::string text = transfer.state == TransferState::cancelled ? "Cancelled: " : "";
  text += std::to_string(counts.done) + " of " + std::to_string(transfer.files.size()) +
          " files (" + transfer_text::bytes(counts.bytes) + ")" +
          (outgoing ? " sent to " : " received from ") + peer;
  if (_started) {
    const auto taken = seconds(now);
    text += " in " + elapsedText(taken);
    if (taken > 0)
      text += ", " + transfer_text::speed(static_cast<double>(counts.bytes) / taken);
  }
  // One that never began (busy, declined, unreachable) has said why in a line of its own.
  if (_named.empty() || transfer.state == TransferState::failed) return text;
  text += outgoing ? "; not sent: " : "; not received: ";
  for (std::size_t i = 0; i < _named.size(); ++i) {
    if (i > 0) text += ", ";
    text += _named[i].name + " (" + _named[i].why + ")";
  }
  const auto notDone = std::max(_failed + _skipped, counts.failed + counts.skipped);
  const auto unnamed = notDone - std::min(notDone, _named.size());
  if (unnamed > 0) text += " and " + std::to_string(unnamed) + " more";
  return text;
}

std::string TransferSummary::endRecord(const Transfer& transfer,
                                       SteadyClock::time_point now) const {
  const auto counts = countsOf(transfer);
  boost::json::object record{
      {"event", "end"},
      {"direction", _direction == TransferDirection::outgoing ? "send" : "receive"},
      {"state", stateWord(transfer.state)},
      {"peer", logSafe(transfer.peerAlias)},
      {"address", transfer.peerAddress},
      {"files", transfer.files.size()},
      {"done", counts.done},
      {"failed", counts.failed},
      {"skipped", counts.skipped},
      {"bytes", counts.bytes},
      // Whole milliseconds: a number every reader takes as it is written.
      {"milliseconds", static_cast<std::int64_t>(std::llround(seconds(now) * 1000))},
  };
  record["message"] = transfer.message.empty() ? boost::json::value(nullptr)
                                               : boost::json::value(inWords(logSafe(transfer.message)));
  return boost::json::serialize(record);
}

}  // namespace skiffline
