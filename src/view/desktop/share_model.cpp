#include "view/desktop/share_model.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <QVariantMap>
#include <boost/asio/post.hpp>

#include "controller/share_links.hpp"
#include "controller/skiffline_controller.hpp"
#include "server/server_service.hpp"
#include "view/desktop/gui_handoff.hpp"
#include "web_send/web_share.hpp"

namespace skiffline {

// Keeps the core's side of the card: every accepted browser (the view lists the first ones),
// and the rest of the view, handed over after each change. Core thread only.
struct ShareModel::Follower {
  struct Accepted {
    std::string sessionId;
    ShareView::Browser browser;
  };

  std::shared_ptr<GuiHandoff<ShareView>> handoff;
  ShareView view;
  std::vector<Accepted> accepted;

  void onEvent(const WebShareEvent& event) {
    if (const auto* changed = std::get_if<SharingChanged>(&event)) {
      restart(changed->state);
    } else if (const auto* browser = std::get_if<BrowserAccepted>(&event)) {
      // Dropped first, so that a session accepted twice is listed once, at the end.
      forget(browser->session.sessionId);
      accepted.push_back({browser->session.sessionId,
                          {browser->session.ip, browser->session.deviceInfo}});
    } else if (const auto* removed = std::get_if<BrowserRemoved>(&event)) {
      // A session that was not in the list, such as one refused while waiting, changes nothing on
      // the card.
      if (!forget(removed->sessionId)) return;
    } else {
      // A browser waiting is a question; a download shows among the transfers.
      return;
    }
    publish();
  }

  // Starts from an empty view, which also clears an earlier error. Without a state the view stays
  // at its defaults: not sharing, no links, no browsers.
  void restart(const std::optional<WebSendState>& state) {
    accepted.clear();
    view = ShareView{};
    if (!state) return;
    view.sharing = true;
    view.files = state->files.size();
    view.links = shareLinks(kServerPort);
    for (const auto& [id, session] : state->sessions) {
      // A session that still has a responseHandler is waiting for its answer.
      if (!session.responseHandler) accepted.push_back({id, {session.ip, session.deviceInfo}});
    }
  }

  bool forget(const std::string& sessionId) {
    return std::erase_if(accepted, [&](const Accepted& one) { return one.sessionId == sessionId; }) >
           0;
  }

  void failed(std::string error) {
    view.error = std::move(error);
    publish();
  }

  // Rebuilds the listed part from the full list. With 23 accepted, 20 are listed and moreAccepted
  // is 3; when one of the 20 goes, the 21st moves up.
  void publish() {
    view.accepted.clear();
    const auto listed = std::min(accepted.size(), kListedBrowsers);
    for (std::size_t i = 0; i < listed; ++i) view.accepted.push_back(accepted[i].browser);
    view.moreAccepted = accepted.size() - listed;
    handoff->put(view);
  }
};

ShareModel::ShareModel(std::shared_ptr<SkifflineController> controller, QObject* parent)
    : QObject(parent),
      _controller(std::move(controller)),
      _handoff(GuiHandoff<ShareView>::to(this, &ShareModel::apply)),
      _follower(std::make_shared<Follower>()) {
  _follower->handoff = _handoff;
  // Captures shared pointers and not `this`, so it can still run once the model is gone.
  boost::asio::post(_controller->core(), [controller = _controller, follower = _follower] {
    auto* share = controller->share();
    if (share == nullptr) return;
    share->onEvent([follower](const WebShareEvent& event) { follower->onEvent(event); });
  });
}

ShareModel::~ShareModel() = default;

QStringList ShareModel::links() const {
  QStringList list;
  for (const auto& link : _view.links) list.append(QString::fromStdString(link));
  return list;
}

QString ShareModel::firstLink() const {
  return _view.links.empty() ? QString() : QString::fromStdString(_view.links.front());
}

QVariantList ShareModel::acceptedBrowsers() const {
  QVariantList list;
  for (const auto& browser : _view.accepted) {
    list.append(QVariantMap{{"ip", QString::fromStdString(browser.ip)},
                            {"deviceInfo", QString::fromStdString(browser.deviceInfo)}});
  }
  return list;
}

void ShareModel::share(const QList<QUrl>& urls) {
  std::vector<std::string> paths;
  for (const auto& url : urls) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  // Without a local path nothing is started, and a running sharing stays as it is.
  if (paths.empty()) return;
  _controller->shareFiles(std::move(paths), false,
                          [follower = _follower](const SkifflineController::SharingStarted& started) {
                            if (!started.error.empty()) follower->failed(started.error);
                          });
}

void ShareModel::stopSharing() {
  _controller->stopSharing();
}

void ShareModel::apply(ShareView view) {
  _view = std::move(view);
  emit changed();
}

}  // namespace skiffline
