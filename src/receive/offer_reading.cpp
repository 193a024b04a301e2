// How the body of a prepare request is read: decoded as it arrives, charged to the budget of
// offers being read, and cut off when it is not complete in its own time.

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "model/dto/prepare_upload_reader.hpp"
#include "receive/file_naming.hpp"
#include "receive/offer_reading.hpp"
#include "server/http/http_error.hpp"
#include "server/json_body.hpp"
#include "server/server_utils.hpp"
#include "util/logging.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;
using http::HttpError;
using http::Status;

// Cuts the request's body off once `limit` has passed, unless the deadline ended first.
class BodyDeadline {
 public:
  BodyDeadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
               http::Request& request)
      : _timer(executor, limit), _request(std::make_shared<http::Request*>(&request)) {
    // The wait may have completed, its handler queued, when the deadline ends: the handler then
    // finds the request gone rather than touching it.
    _timer.async_wait([request = _request, limit](boost::system::error_code ec) {
      if (ec || *request == nullptr) return;
      log::receive()->info(
          "The offer from {} was not complete within {} s: its connection is closed.",
          RequestExt::ip(**request),
          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      (*request)->cutOff();
    });
  }
  BodyDeadline(const BodyDeadline&) = delete;
  BodyDeadline& operator=(const BodyDeadline&) = delete;
  ~BodyDeadline() { *_request = nullptr; }

 private:
  asio::steady_timer _timer;
  std::shared_ptr<http::Request*> _request;
};

void addOffered(OfferedFiles& offered, FileDto file) {
  // Counted, but not kept, beyond the limit: such an offer is refused once it is read.
  if (++offered.entries > kMaxFilesPerSession) return;
  // Keyed by the file's own id: a repeated id keeps the later file at the first one's place.
  // A version-control folder's settings can name commands that tools run on entering it.
  if (versionControlFolderIn(file.fileName)) {
    offered.files.put(file, FileStatus::skipped, kVersionControlReason);
  } else {
    offered.files.put(file);
  }
}

}  // namespace

asio::awaitable<Offer> readOffer(http::Request& request, OfferBudget& budget,
                                 std::chrono::steady_clock::duration timeout) {
  // Declared first, so it ends last: the files it was charged for are freed by then.
  auto hold = budget.hold(RequestExt::ip(request));
  // The files are taken one by one as the body arrives: an offer of 100,000 of them is never
  // held as text or as a JSON tree, only as the session's own records.
  Offer offer;
  auto& offered = offer.offered;
  PrepareUploadReader reader({
      .file = [&offered](FileDto file) { addOffered(offered, std::move(file)); },
      .restart = [&offered] { offered = {}; },
  });
  const BodyDeadline deadline(co_await asio::this_coro::executor, timeout, request);
  std::uint64_t bytes = 0;
  co_await readJsonBodyInto(request, kPrepareBodyLimit, [&](std::string_view text) {
    reader.write(text);
    bytes += text.size();
    // As busy as when a session is open: the sender may try again later.
    if (!hold.charge(offered.files.size(), bytes))
      throw HttpError(Status::conflict, "Blocked by another session", HttpError::Form::json, true);
  });
  try {
    offer.info = reader.finish();
  } catch (const MappingError& error) {
    refuseMalformedBody(request, error);
  }
  if (offered.entries == 0)
    throw HttpError(Status::bad_request, "Request must contain at least one file");
  if (offered.entries > kMaxFilesPerSession)
    throw HttpError(Status::payload_too_large, "Too many files");
  co_return offer;
}

}  // namespace skiffline
