#include "app/trust_gate.hpp"

#include <utility>
#include <variant>

#include "util/log_safe.hpp"
#include "util/logging.hpp"

namespace skiffline {

void TrustGate::ask(QuestionId id, const Question& question, Reply reply) {
  const auto* offer = std::get_if<OfferQuestion>(&question);
  if (offer == nullptr) return _inner.ask(id, question, std::move(reply));
  if (offer->provenFingerprint) {
    if (const auto trusted = _trusted.withFingerprint(*offer->provenFingerprint)) {
      log::receive()->info("Accepted the offer of {} ({}): a trusted device, proven by its key",
                           logSafe(offer->senderAlias), offer->sender.ip);
      return reply(true);
    }
  }
  auto asked = *offer;
  if (const auto claimed = _trusted.withAlias(offer->senderAlias)) asked.notTheTrusted = claimed->alias;
  _inner.ask(id, Question(std::move(asked)), std::move(reply));
}

}  // namespace skiffline
