#include "transfers/transfer_changes.hpp"

#include <utility>

namespace skiffline {

void TransferUpdate::absorb(TransferUpdate newer) {
  auto files = std::move(transfer.files);
  if (newer.filesAnew) {
    files = std::move(newer.transfer.files);
    filesAnew = true;
  } else {
    for (const auto file : newer.transfer.files) files.update(file.id(), file.transfer());
  }
  transfer = std::move(newer.transfer);
  transfer.files = std::move(files);
  order = newer.order;
}

}  // namespace skiffline
