#include "app/probe/screen_state.hpp"

#include <algorithm>
#include <vector>

#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "app/probe/probe_items.hpp"
#include "app/probe/share_probe.hpp"

namespace skiffline {
namespace {

using probe_items::itemNamed;
using probe_items::itemsNamed;

QJsonObject textState(const QQuickItem* item) {
  if (item == nullptr) return {{"present", false}};
  return {{"present", true},
          {"visible", item->isVisible()},
          {"text", item->property("text").toString()},
          {"bold", item->property("font").value<QFont>().bold()},
          {"underline", item->property("font").value<QFont>().underline()},
          {"plainText", item->property("textFormat").toInt() == 0}};  // Text.PlainText
}

// The list's live delegates named `entryName`, ordered by the row they show. A ListView makes
// delegates only for rows in view, which is all of them in the tests' windows.
std::vector<QQuickItem*> delegatesOf(QQuickItem* list, const QString& entryName) {
  if (list == nullptr) return {};
  const int rows = list->property("count").toInt();
  auto delegates = itemsNamed(list, entryName);
  std::erase_if(delegates, [rows](QQuickItem* entry) {
    const int row = entry->property("entryIndex").toInt();
    return row < 0 || row >= rows;
  });
  std::sort(delegates.begin(), delegates.end(), [](QQuickItem* a, QQuickItem* b) {
    return a->property("entryIndex").toInt() < b->property("entryIndex").toInt();
  });
  return delegates;
}

QString urlOf(const QQuickItem* image) {
  return image ? image->property("source").toUrl().toString() : QString();
}

bool shown(const QQuickItem* item) {
  return item != nullptr && item->isVisible();
}

QJsonArray deviceEntries(QQuickItem* list) {
  QJsonArray result;
  for (QQuickItem* entry : delegatesOf(list, "deviceEntry")) {
    result.append(QJsonObject{{"row", entry->property("entryIndex").toInt()},
                              {"alias", textState(itemNamed(entry, "deviceAliasText"))},
                              {"ip", textState(itemNamed(entry, "deviceIpText"))},
                              {"icon", urlOf(itemNamed(entry, "deviceIcon"))},
                              {"highlighted", shown(itemNamed(entry, "deviceDropHighlight"))},
                              {"link", textState(itemNamed(entry, "visitDeviceLink"))},
                              {"send", textState(itemNamed(entry, "sendFilesLink"))}});
  }
  return result;
}

QJsonObject fileEntry(QQuickItem* entry) {
  const QQuickItem* bar = itemNamed(entry, "fileProgressBar");
  return {{"row", entry->property("entryIndex").toInt()},
          {"name", textState(itemNamed(entry, "fileNameText"))},
          {"size", textState(itemNamed(entry, "fileSizeText"))},
          {"state", textState(itemNamed(entry, "fileStateText"))},
          {"error", textState(itemNamed(entry, "fileErrorText"))},
          {"openFolder", textState(itemNamed(entry, "openFolderLink"))},
          {"progress", bar ? bar->property("value").toDouble() : -1.0}};
}

QJsonArray offerCards(QQuickItem* list) {
  QJsonArray result;
  for (QQuickItem* card : delegatesOf(list, "offerCard")) {
    if (!card->isVisible()) continue;
    result.append(QJsonObject{{"row", card->property("entryIndex").toInt()},
                              {"summary", textState(itemNamed(card, "offerSummaryText"))},
                              {"sender", textState(itemNamed(card, "offerSenderText"))},
                              {"message", textState(itemNamed(card, "offerMessageText"))},
                              {"names", textState(itemNamed(card, "offerNamesText"))},
                              {"accept", textState(itemNamed(card, "offerAcceptButton"))},
                              {"trust", textState(itemNamed(card, "offerTrustButton"))},
                              {"notTrusted", textState(itemNamed(card, "offerNotTrustedText"))},
                              {"decline", textState(itemNamed(card, "offerDeclineButton"))}});
  }
  return result;
}

QJsonArray transferEntries(QQuickItem* list) {
  QJsonArray result;
  for (QQuickItem* entry : delegatesOf(list, "transferEntry")) {
    QJsonArray files;
    for (QQuickItem* file : delegatesOf(itemNamed(entry, "transferFileList"), "transferFileEntry"))
      files.append(fileEntry(file));
    const QQuickItem* fileList = itemNamed(entry, "transferFileList");
    result.append(QJsonObject{{"row", entry->property("entryIndex").toInt()},
                              {"direction", textState(itemNamed(entry, "transferDirectionText"))},
                              {"alias", textState(itemNamed(entry, "transferAliasText"))},
                              {"address", textState(itemNamed(entry, "transferAddressText"))},
                              {"state", textState(itemNamed(entry, "transferStateText"))},
                              {"totals", textState(itemNamed(entry, "transferTotalsText"))},
                              {"message", textState(itemNamed(entry, "transferMessageText"))},
                              {"cancel", textState(itemNamed(entry, "transferCancelButton"))},
                              {"fileCount", fileList ? fileList->property("count").toInt() : -1},
                              {"text", textState(itemNamed(entry, "textMessageText"))},
                              {"copy", textState(itemNamed(entry, "textMessageCopyButton"))},
                              {"files", files}});
  }
  return result;
}

// The settings view: what it shows, once it is open.
QJsonObject settingsState(QQuickWindow* window, QQuickItem* root) {
  const auto* dialog = window->findChild<QObject*>("settingsDialog");
  const auto checked = [root](const char* name) {
    const QQuickItem* item = itemNamed(root, name);
    return item && item->property("checked").toBool();
  };
  return {{"visible", dialog && dialog->property("visible").toBool()},
          // Once its opening is over (a picture before would catch it fading in).
          {"opened", dialog && dialog->property("opened").toBool()},
          {"name", textState(itemNamed(root, "settingsNameField"))},
          {"nameError", textState(itemNamed(root, "settingsNameError"))},
          {"ask", checked("settingsAskSwitch")},
          {"folder", textState(itemNamed(root, "settingsFolderText"))},
          {"problem", textState(itemNamed(root, "settingsProblem"))}};
}

}  // namespace


QJsonObject screenState(QQuickWindow* window, const QString& controller) {
  QQuickItem* root = window->contentItem();
  QQuickItem* list = itemNamed(root, "deviceList");
  QQuickItem* panel = itemNamed(root, "transfersPanel");
  QQuickItem* spinner = itemNamed(root, "busyIndicator");
  QQuickItem* column = itemNamed(root, "deviceListColumn");
  QQuickItem* area = itemNamed(root, "deviceArea");
  // The page's footer lies outside the column, but inside the window's content.
  QQuickItem* startAtLogin = itemNamed(root, "startAtLoginSwitch");
  // Not an item: it hangs in the object tree, under the window rather than its content.
  const auto* sendDialog = window->findChild<QObject*>("sendDialog");
  const auto* sendTextDialog = window->findChild<QObject*>("sendTextDialog");
  const auto* addDeviceDialog = window->findChild<QObject*>("addDeviceDialog");
  const auto visible = [](const QQuickItem* item) { return item != nullptr && item->isVisible(); };
  const QQuickItem* ask = itemNamed(root, "askBeforeReceivingSwitch");
  return {
      {"title", window->title()},
      {"window", QJsonObject{{"width", window->width()},
                             {"height", window->height()},
                             {"visible", window->isVisible()},
                             {"minimumWidth", window->minimumWidth()},
                             {"minimumHeight", window->minimumHeight()}}},
      {"column",
       QJsonObject{{"width", column ? column->width() : -1}, {"x", column ? column->x() : -1}}},
      {"alias", textState(itemNamed(root, "aliasText"))},
      {"refresh", textState(itemNamed(root, "refreshButton"))},
      {"spinner", QJsonObject{{"visible", spinner && spinner->isVisible()},
                              {"running", spinner && spinner->property("running").toBool()}}},
      {"searching", textState(itemNamed(root, "searchingText"))},
      {"dropHint", textState(itemNamed(root, "dropHint"))},
      {"deviceArea", QJsonObject{{"height", area ? area->height() : -1}}},
      {"startAtLogin", QJsonObject{{"checked", startAtLogin && startAtLogin->property("checked")
                                                                     .toBool()},
                                   {"error", textState(itemNamed(root, "startAtLoginError"))}}},
      {"list",
       QJsonObject{{"visible", list && list->isVisible()}, {"entries", deviceEntries(list)}}},
      {"sendDialog",
       QJsonObject{{"visible", sendDialog && sendDialog->property("visible").toBool()}}},
      {"sendTextDialog",
       QJsonObject{{"visible", sendTextDialog && sendTextDialog->property("visible").toBool()}}},
      {"ask", QJsonObject{{"text", textState(ask)},
                          {"checked", ask && ask->property("checked").toBool()}}},
      {"offers", offerCards(itemNamed(root, "offerCards"))},
      {"share", shareState(root)},
      {"clipboard", QGuiApplication::clipboard()->text()},
      {"transfers", QJsonObject{{"visible", panel && panel->isVisible()},
                                {"entries", transferEntries(itemNamed(root, "transferList"))}}},
      {"controller", controller},
      {"settings", settingsState(window, root)},
      {"trustNotice", textState(itemNamed(root, "trustNoticeText"))},
      {"serverProblem",
       QJsonObject{{"visible", visible(itemNamed(root, "serverProblemCard"))},
                   {"title", textState(itemNamed(root, "serverProblemTitle"))},
                   {"cause", textState(itemNamed(root, "serverProblemCause"))},
                   {"remedy", textState(itemNamed(root, "serverProblemRemedy"))}}},
      {"nobodyHeard",
       QJsonObject{{"visible", visible(itemNamed(root, "nobodyHeardHint"))},
                   {"text", textState(itemNamed(root, "nobodyHeardText"))},
                   {"commands", textState(itemNamed(root, "nobodyHeardCommands"))},
                   {"otherNetwork", textState(itemNamed(root, "nobodyHeardOtherNetwork"))}}},
      {"addDevice",
       QJsonObject{{"visible", addDeviceDialog && addDeviceDialog->property("visible").toBool()},
                   // Once its opening transition is over, as a person sees it.
                   {"opened", addDeviceDialog && addDeviceDialog->property("opened").toBool()},
                   {"status", textState(itemNamed(root, "addDeviceStatus"))}}},
  };
}

}  // namespace skiffline
