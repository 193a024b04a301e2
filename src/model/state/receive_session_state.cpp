#include "model/state/receive_session_state.hpp"

#include <utility>

namespace skiffline {

std::optional<std::string> ReceiveSessionState::message() const {
  if (files.size() != 1) return std::nullopt;
  const auto only = files.at(0);
  if (only.fileType() != FileType::text) return std::nullopt;
  const auto preview = only.preview();
  return preview ? std::optional<std::string>(*preview) : std::nullopt;
}

ReceiveSessionState ReceiveSessionState::fileFinished(
    std::string_view fileId, FileStatus status, std::optional<std::string> path,
    bool savedToGallery, std::optional<std::string> errorMessage) const {
  const auto position = files.positionOf(fileId);
  if (!position) return *this;
  FileTable changed = files;
  changed.setStatus(*position, status);
  changed.setPath(*position, path);
  changed.setSavedToGallery(*position, savedToGallery);
  changed.setError(*position, errorMessage);
  return copyWith({.files = std::move(changed)});
}

}  // namespace skiffline
