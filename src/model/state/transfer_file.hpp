#pragma once

#include <cstdint>
#include <string>

#include "model/file_status.hpp"

namespace skiffline {

// One file of a transfer as the screen shows it, as a value.
struct TransferFile {
  std::string name{};  // as the sender offered it: a peer's text
  std::int64_t size = 0;
  FileStatus status = FileStatus::queue;
  std::uint64_t bytes = 0;  // received or sent so far
  std::string error{};      // why it failed, one line
  std::string path{};       // where it was saved (incoming)

  friend bool operator==(const TransferFile&, const TransferFile&) = default;
};

}  // namespace skiffline
