#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

namespace skiffline {

class SkifflineController;
template <class T>
class GuiHandoff;

// The accepted browsers the card lists by name; more are only counted, so that a network full
// of accepted addresses cannot grow the card without end.
inline constexpr std::size_t kListedBrowsers = 20;

// What the share card shows, as the core last saw it.
struct ShareView {
  struct Browser {
    std::string ip;
    std::string deviceInfo;
  };
  bool sharing = false;
  std::vector<std::string> links;  // "https://ADDRESS:PORT/", the first one for the QR code
  std::size_t files = 0;
  std::vector<Browser> accepted;  // at most kListedBrowsers, in the order they were accepted
  std::size_t moreAccepted = 0;   // accepted beyond those
  std::string error;              // why the last attempt to share did not begin
};

// The sharing with browsers as the window shows it: links, files, the browsers that may
// download, "Stop Sharing". It follows the sharing's events on the core thread and hands each
// new view to the GUI thread. The browsers that wait are questions, answered through
// QuestionsModel like every other. GUI thread.
class ShareModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
  Q_PROPERTY(QStringList links READ links NOTIFY changed)
  Q_PROPERTY(QString firstLink READ firstLink NOTIFY changed)
  Q_PROPERTY(int fileCount READ fileCount NOTIFY changed)
  // Each {ip, deviceInfo}.
  Q_PROPERTY(QVariantList acceptedBrowsers READ acceptedBrowsers NOTIFY changed)
  Q_PROPERTY(int moreAccepted READ moreAccepted NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  explicit ShareModel(std::shared_ptr<SkifflineController> controller, QObject* parent = nullptr);
  ~ShareModel() override;

  bool sharing() const { return _view.sharing; }
  QStringList links() const;
  QString firstLink() const;
  int fileCount() const { return static_cast<int>(_view.files); }
  QVariantList acceptedBrowsers() const;
  int moreAccepted() const { return static_cast<int>(_view.moreAccepted); }
  QString error() const { return QString::fromStdString(_view.error); }

  // Shares the local files and folders among `urls` in place of what was shared; browsers wait
  // for the user's answer.
  Q_INVOKABLE void share(const QList<QUrl>& urls);
  Q_INVOKABLE void stopSharing();

  // Takes a newer view (GUI thread).
  void apply(ShareView view);

 signals:
  void changed();

 private:
  struct Follower;

  std::shared_ptr<SkifflineController> _controller;
  std::shared_ptr<GuiHandoff<ShareView>> _handoff;
  std::shared_ptr<Follower> _follower;  // used on the core thread only
  ShareView _view;
};

}  // namespace skiffline
