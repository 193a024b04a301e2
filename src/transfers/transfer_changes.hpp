#pragma once

#include <cstdint>
#include <string>

#include "model/state/transfer.hpp"
#include "util/row_changes.hpp"

namespace skiffline {

// One transfer as it is told to a follower that keeps its own list (the screen): its values
// now, and of its files only those that came or changed since it was told before, in a table
// made for the follower that shares nothing with the transfer's own.
struct TransferUpdate {
  Transfer transfer;  // `files`: the files added or changed since the update before
  std::uint64_t order = 0;  // when it began: of two, the newer one is listed first
  bool filesAnew = false;   // `files` holds all of them, and the ones told before are gone

  // Takes in the update that followed this one, as one update.
  void absorb(TransferUpdate newer);
};

// The transfers' changes, by transfer id, since the follower took the ones before.
using TransfersChanges = RowChanges<std::string, TransferUpdate>;

// Whether a transfer is listed before another: the active ones first, then the newest first.
inline bool listedBefore(const TransferUpdate& a, const TransferUpdate& b) {
  const bool aActive = a.transfer.state == TransferState::active;
  const bool bActive = b.transfer.state == TransferState::active;
  if (aActive != bActive) return aActive;
  return a.order > b.order;
}

}  // namespace skiffline
