#pragma once

#include "decision/decision_port.hpp"
#include "store/trusted_devices.hpp"

namespace skiffline {

// Between the core's questions and whoever answers them: an offer from a device that proved a
// trusted key is accepted without asking; one that goes by a trusted device's alias without
// proving its key is asked about as any stranger's, with the trusted device it is not named in
// the question. Everything else passes as it came. Core thread.
class TrustGate final : public DecisionPort {
 public:
  // Both must outlive the gate.
  TrustGate(DecisionPort& inner, const TrustedDevices& trusted) : _inner(inner), _trusted(trusted) {}

  void ask(QuestionId id, const Question& question, Reply reply) override;
  void withdraw(QuestionId id) override { _inner.withdraw(id); }

 private:
  DecisionPort& _inner;
  const TrustedDevices& _trusted;
};

}  // namespace skiffline
