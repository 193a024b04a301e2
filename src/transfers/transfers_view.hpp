#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "model/state/transfer.hpp"

namespace skiffline {

// What changed in one transfer since the view before.
struct TransferChanges {
  bool files = false;                // files were added or the list was laid out anew
  std::vector<std::size_t> changed;  // positions of the files that changed, in no order
};

// The transfers as the screen shows them (active first, then ended ones, newest first), with
// what changed since the view before: the screen applies the changes, it never compares views.
// Copies are cheap: the transfers' files are shared, not copied.
struct TransfersView {
  std::vector<Transfer> transfers;
  std::map<std::string, TransferChanges> changes;  // by transfer id: the new and the changed ones
  std::vector<std::string> removed;                 // ids no longer listed

  // Takes in a newer view (whose changes follow this one's), as one view: the screen may take
  // several at once when it was busy.
  void absorb(TransfersView newer);
};

}  // namespace skiffline
