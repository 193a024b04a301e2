#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/state/file_table.hpp"

namespace skiffline::testing {

// A table's files as values, in order: what a test compares and walks.
inline std::vector<std::pair<std::string, TransferFile>> transferFiles(const FileTable& files) {
  std::vector<std::pair<std::string, TransferFile>> values;
  for (const auto row : files) values.emplace_back(std::string(row.id()), row.transfer());
  return values;
}

inline std::vector<std::pair<std::string, ReceivingFile>> receivingFiles(const FileTable& files) {
  std::vector<std::pair<std::string, ReceivingFile>> values;
  for (const auto row : files) values.emplace_back(std::string(row.id()), row.receiving());
  return values;
}

}  // namespace skiffline::testing
