#include "receive/uploads_under_way.hpp"

#include <algorithm>
#include <vector>

namespace skiffline {

bool UploadsUnderWay::anyOf(std::string_view sessionId) const {
  return std::any_of(_uploads.begin(), _uploads.end(),
                     [&](const auto& upload) { return upload.sessionId == sessionId; });
}

std::uint64_t UploadsUnderWay::bytesReceivedBy(std::string_view sessionId) const {
  std::uint64_t bytes = 0;
  for (const auto& upload : _uploads) {
    if (upload.sessionId == sessionId) bytes += upload.request->bodyReceived();
  }
  return bytes;
}

std::uint64_t UploadsUnderWay::spaceStillComing() const {
  std::uint64_t coming = 0;
  for (const auto& upload : _uploads)
    coming += upload.announced - std::min(upload.written, upload.announced);
  return coming;
}

std::uint64_t UploadsUnderWay::inodesStillComing(const UploadInFlight& upload) const {
  std::uint64_t coming = 0;
  for (const auto& other : _uploads) {
    if (&other != &upload) coming += other.inodes;
  }
  return coming;
}

void UploadsUnderWay::cutOff(std::string_view sessionId) const {
  std::vector<http::Request*> cut;
  for (const auto& upload : _uploads) {
    if (upload.sessionId == sessionId) cut.push_back(upload.request);
  }
  // Each cut ends its handler later, on the loop; none of them changes the list now.
  for (auto* request : cut) request->cutOff();
}

}  // namespace skiffline
