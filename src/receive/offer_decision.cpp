#include "receive/offer_decision.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "model/file_status.hpp"
#include "security/key_proof.hpp"

namespace skiffline {

OfferQuestion offerOf(const ReceiveSessionState& session) {
  OfferQuestion offer{
      .sessionId = session.sessionId,
      .sender = session.sender,
      .senderAlias = session.senderAlias,
      .fileCount = 0,
      .totalBytes = 0,
      .firstNames = {},
      .message = session.message(),
  };
  // The user is asked about the files that can come (an offer of none of them is not asked
  // about at all, as it can bring nothing).
  for (const auto file : session.files) {
    if (file.status() == FileStatus::skipped) continue;
    ++offer.fileCount;
    offer.totalBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size(), 0));
    if (offer.firstNames.size() < kOfferNamesShown) offer.firstNames.emplace_back(file.name());
  }
  return offer;
}

// The sender may give up while its user is asked (closing its connection, or cancelling the
// session): the question is then withdrawn, so no card stays for a sender that is gone. Only a
// question that really waits pays for the watch; an answer given at once (the daemon's) takes
// no turn of the loop, so nothing can see the session waiting.
boost::asio::awaitable<Verdict> OfferDecision::decide(http::Request& request,
                                                      const ReceiveSessionState& session) {
  if (_decisions == nullptr) co_return Verdict::accepted;
  auto offer = offerOf(session);
  if (offer.fileCount == 0) co_return Verdict::accepted;
  if (const auto proof = request.header(kKeyProofHeader))
    offer.provenFingerprint = provenFingerprint(*proof, request.channelBinding());
  const auto posed = _decisions->pose(std::move(offer));
  if (const auto* verdict = std::get_if<Verdict>(&posed)) co_return *verdict;

  Withdrawal closed(_executor);
  _waiting = &closed;
  struct Done {
    Withdrawal*& waiting;
    ~Done() { waiting = nullptr; }
  } done{_waiting};
  co_return co_await awaitAnswerWhilePresent(
      _decisions->awaitVerdict(std::get<QuestionId>(posed)), request, &closed);
}

void OfferDecision::withdraw() {
  if (_waiting != nullptr) _waiting->withdraw();
}

}  // namespace skiffline
