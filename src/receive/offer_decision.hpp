#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "decision/decisions.hpp"
#include "model/state/receive_session_state.hpp"
#include "server/answer_while_present.hpp"
#include "server/http/request.hpp"

namespace skiffline {

// What the user is asked about a session just opened: the files that can come.
OfferQuestion offerOf(const ReceiveSessionState& session);

// Asks whoever decides about an offer while its sender waits. The question is withdrawn when
// the peer that asked leaves, or the session closes (withdraw()), meanwhile. Core thread only.
class OfferDecision {
 public:
  // `decisions`: none accepts every offer at once, as no one is asked.
  OfferDecision(boost::asio::any_io_executor executor, Decisions* decisions)
      : _executor(std::move(executor)), _decisions(decisions) {}
  OfferDecision(const OfferDecision&) = delete;
  OfferDecision& operator=(const OfferDecision&) = delete;

  // The verdict on `session`, offered by the peer of `request`.
  boost::asio::awaitable<Verdict> decide(http::Request& request,
                                         const ReceiveSessionState& session);
  // The offer waiting for its answer, if any, waits for nothing any more.
  void withdraw();

 private:
  boost::asio::any_io_executor _executor;
  Decisions* _decisions;
  // While an offer waits for the user (one at a time: its session blocks every other).
  Withdrawal* _waiting = nullptr;
};

}  // namespace skiffline
