/*
 * Both methods derive a result from the session without changing it: one reads its single file,
 * the other returns an updated session.
 */
#include "model/state/receive_session_state.hpp"

#include <utility>

namespace skiffline {

std::optional<std::string> ReceiveSessionState::message() const {
  // Also turns away an empty map, so begin() below can be dereferenced.
  if (files.size() != 1) return std::nullopt;
  const FileDto& only = files.begin()->second.file;
  if (only.fileType != FileType::text) return std::nullopt;
  return only.preview;
}

ReceiveSessionState ReceiveSessionState::fileFinished(
    std::string_view fileId, FileStatus status, std::optional<std::string> path,
    bool savedToGallery, std::optional<std::string> errorMessage) const {
  const ReceivingFile* current = files.find(fileId);
  if (current == nullptr) return *this;
  OrderedMap<ReceivingFile> changed = files;
  // An empty path or errorMessage still counts as given and clears the old value, while file,
  // token and desiredName are left out and kept.
  changed.insertOrAssign(std::string(fileId), current->copyWith({
                                                  .status = status,
                                                  .path = std::move(path),
                                                  .savedToGallery = savedToGallery,
                                                  .errorMessage = std::move(errorMessage),
                                              }));
  return copyWith({.files = std::move(changed)});
}

}  // namespace skiffline
