#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "server/http/request.hpp"

namespace skiffline {

// An upload whose body is being read.
struct UploadInFlight {
  std::string sessionId;
  http::Request* request = nullptr;
  std::uint64_t announced = 0;
  std::uint64_t written = 0;  // as last reported
  // Inodes it may still take: its file and the folders of its name, until its file is made.
  std::uint64_t inodes = 0;
};

// The uploads whose bodies are being read: what a cancel or the stall rule cuts off, and the
// room they will still take. Core thread only.
class UploadsUnderWay {
 public:
  using Entry = std::list<UploadInFlight>::iterator;

  Entry add(UploadInFlight upload) { return _uploads.insert(_uploads.end(), std::move(upload)); }
  void remove(Entry entry) { _uploads.erase(entry); }

  // Whether an upload of `sessionId` is under way.
  [[nodiscard]] bool anyOf(std::string_view sessionId) const;
  // What the uploads of `sessionId` under way have brought so far, counted as the bytes arrive.
  [[nodiscard]] std::uint64_t bytesReceivedBy(std::string_view sessionId) const;
  // Bytes the uploads under way have announced and not yet brought: space they will take.
  [[nodiscard]] std::uint64_t spaceStillComing() const;
  // Inodes the uploads under way other than `upload` may still take.
  [[nodiscard]] std::uint64_t inodesStillComing(const UploadInFlight& upload) const;
  // Cuts every upload of the session off (their partial files are removed).
  void cutOff(std::string_view sessionId) const;

 private:
  std::list<UploadInFlight> _uploads;
};

}  // namespace skiffline
