#include "transfers/transfers_view.hpp"

#include <utility>

namespace skiffline {

void TransfersView::absorb(TransfersView newer) {
  for (auto& [id, change] : newer.changes) {
    auto& mine = changes[id];
    mine.files = mine.files || change.files;
    mine.changed.insert(mine.changed.end(), change.changed.begin(), change.changed.end());
  }
  // One the screen never had is removed all the same: it passes over ids it does not show.
  for (auto& id : newer.removed) {
    changes.erase(id);
    removed.push_back(std::move(id));
  }
  transfers = std::move(newer.transfers);
}

}  // namespace skiffline
