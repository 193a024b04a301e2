#pragma once

#include <optional>
#include <string>

#include "model/dto/file_dto.hpp"
#include "model/file_status.hpp"
#include "model/mapping/copy_with.hpp"
#include "model/mapping/mapping.hpp"

namespace skiffline {

// One file of the receive session, as a value: what a file table's row holds for it, whole.
struct ReceivingFile {
  FileDto file{};
  FileStatus status = FileStatus::queue;
  std::optional<std::string> token{};  // cleared once its upload begins: one upload per token
  std::optional<std::string> desiredName{};
  std::optional<std::string> path{};
  bool savedToGallery = false;
  std::optional<std::string> errorMessage{};

  SKIFFLINE_COPY_WITH(ReceivingFile, file, status, token, desiredName, path, savedToGallery,
                      errorMessage)
};
SKIFFLINE_RECORD(ReceivingFile, file, status, token, desiredName, path, savedToGallery,
                 errorMessage);

}  // namespace skiffline
