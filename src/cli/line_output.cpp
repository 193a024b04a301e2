#include "cli/line_output.hpp"

#include <utility>

namespace skiffline::cli {

LineOutput::LineOutput(std::ostream& out, bool terminal, const boost::asio::any_io_executor& loop)
    : _out(out) {
  if (!terminal) _timer.emplace(loop);
}

void LineOutput::endLine() {
  if (!_timer) {
    _out << std::endl;
    return;
  }
  _out << '\n';
  if (std::exchange(_armed, true)) return;
  _timer->expires_after(kLineBatchDelay);
  _timer->async_wait([this](boost::system::error_code error) {
    // Cancelled: the lines went with the caller's flush, or the output is gone with its owner.
    if (error) return;
    _armed = false;
    _out.flush();
  });
}

void LineOutput::stopWaiting() {
  if (_timer && std::exchange(_armed, false)) _timer->cancel();
}

}  // namespace skiffline::cli
