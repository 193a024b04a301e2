#include "view/desktop/server_status_model.hpp"

#include "server/start_failure.hpp"
#include "view/desktop/gui_handoff.hpp"

namespace skiffline {

ServerStatusModel::ServerStatusModel(std::chrono::milliseconds nobodyHeardAfter, QObject* parent)
    : QObject(parent), _nobodyHeardAfter(nobodyHeardAfter), _inbox(GuiInbox::of(this)) {}

void ServerStatusModel::startEnded(std::exception_ptr failure, std::uint16_t port) {
  // Read on the core thread, where the failure happened: who holds the port now.
  QString cause;
  QString remedy;
  if (failure) {
    const auto explained = explainStartFailure(failure, port);
    cause = QString::fromStdString(explained.cause);
    remedy = QString::fromStdString(explained.remedy);
  }
  _inbox->post([this, cause, remedy] {
    _serving = cause.isEmpty();
    _cause = cause;
    _remedy = remedy;
    emit changed();
  });
}

}  // namespace skiffline
