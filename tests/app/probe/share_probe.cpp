/*
 * Reads the share card off the screen as JSON and starts a share in place of a file dialog.
 * shareState looks items up by objectName, counts the visible ones alone, and searches inside the
 * card or request it has found, so that texts of different cards do not mix. shareChosen goes past
 * the screen and calls the QML singleton; what came of it is seen in a later shareState.
 */
#include "app/probe/share_probe.hpp"

#include <algorithm>
#include <vector>

#include <QJsonArray>
#include <QList>
#include <QMetaObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "app/probe/probe_items.hpp"

namespace skiffline {
namespace {

// isVisible is also false when a parent is hidden, so items of a closed card drop out. A null root
// gives an empty list.
std::vector<QQuickItem*> visibleNamed(QQuickItem* root, const QString& name) {
  auto found = probe_items::itemsNamed(root, name);
  std::erase_if(found, [](QQuickItem* item) { return !item->isVisible(); });
  return found;
}

// An empty string can mean a missing item, a hidden one or one without text.
QString textOf(QQuickItem* root, const QString& name) {
  const auto found = visibleNamed(root, name);
  return found.empty() ? QString() : found.front()->property("text").toString();
}

QJsonArray textsOf(QQuickItem* root, const QString& name) {
  QJsonArray texts;
  for (QQuickItem* item : visibleNamed(root, name)) texts.append(item->property("text").toString());
  return texts;
}

QJsonObject qrState(QQuickItem* root) {
  const auto found = visibleNamed(root, "shareQrCode");
  if (found.empty()) return {{"visible", false}};
  const QQuickItem* code = found.front();
  return {{"visible", true},
          {"text", code->property("text").toString()},
          {"modules", code->property("modules").toInt()},
          {"moduleSize", code->property("moduleSize").toInt()},
          {"width", code->width()},
          {"height", code->height()}};
}

QJsonArray waitingBrowsers(QQuickItem* root) {
  auto requests = visibleNamed(root, "browserRequest");
  // The order of items in the tree need not be that of the rows, so they are sorted by their own
  // index.
  std::sort(requests.begin(), requests.end(), [](QQuickItem* a, QQuickItem* b) {
    return a->property("entryIndex").toInt() < b->property("entryIndex").toInt();
  });
  QJsonArray result;
  for (QQuickItem* request : requests) {
    result.append(QJsonObject{{"row", request->property("entryIndex").toInt()},
                              {"address", textOf(request, "browserAddressText")},
                              {"info", textOf(request, "browserInfoText")},
                              {"accept", textOf(request, "browserAcceptButton")},
                              {"decline", textOf(request, "browserDeclineButton")}});
  }
  return result;
}

}  // namespace

QJsonObject shareState(QQuickItem* root) {
  const auto cards = visibleNamed(root, "shareCard");
  const bool shown = !cards.empty();
  // Null while the card is hidden; the fields below then get empty values, so the keys stay the
  // same either way.
  QQuickItem* card = shown ? cards.front() : nullptr;
  return {{"visible", shown},
          {"button", textOf(root, "shareFilesButton")},
          {"error", textOf(root, "shareErrorText")},
          {"dropHighlight", !visibleNamed(root, "headerDropHighlight").empty()},
          {"title", shown ? textOf(card, "shareTitleText") : QString()},
          {"links", shown ? textsOf(card, "shareLinkText") : QJsonArray()},
          {"qr", shown ? qrState(card) : QJsonObject{{"visible", false}}},
          {"waiting", shown ? waitingBrowsers(card) : QJsonArray()},
          {"accepted", shown ? textsOf(card, "acceptedBrowserText") : QJsonArray()},
          {"stop", shown ? textOf(card, "stopSharingButton") : QString()}};
}

QJsonObject shareChosen(QQuickWindow* window, const QStringList& paths) {
  auto* engine = qmlEngine(window);
  const int type = qmlTypeId("Skiffline", 1, 0, "Share");
  // qmlTypeId gives -1 for a type that is not registered, which must not be passed on.
  QObject* share = engine && type >= 0 ? engine->singletonInstance<QObject*>(type) : nullptr;
  if (share == nullptr) return {{"ok", false}, {"error", "no Share singleton"}};
  QList<QUrl> urls;
  for (const auto& path : paths) urls.append(QUrl::fromLocalFile(path));
  // Finds the method by name and argument type, and is false if none matches. "ok" therefore means
  // that the call was made, not that sharing began.
  const bool called = QMetaObject::invokeMethod(share, "share", Q_ARG(QList<QUrl>, urls));
  return {{"ok", called}};
}

}  // namespace skiffline
