#pragma once

#include <vector>

#include <QQuickItem>
#include <QString>

// Finding the screen's items by objectName, for the probe's commands.
namespace skiffline::probe_items {

// Every item under `root` (depth first) whose objectName is `name`, in item-tree order.
inline void collectItems(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& found) {
  if (root == nullptr) return;
  if (root->objectName() == name) found.push_back(root);
  for (QQuickItem* child : root->childItems()) collectItems(child, name, found);
}

inline std::vector<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> found;
  collectItems(root, name, found);
  return found;
}

// The first of them, or none.
inline QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
  auto found = itemsNamed(root, name);
  return found.empty() ? nullptr : found.front();
}

}  // namespace skiffline::probe_items
