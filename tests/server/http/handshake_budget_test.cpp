#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/handshake_budget.hpp"

namespace skiffline::http {
namespace {

// The budget's own rules, on a clock of the test's: a burst, then one token per 1/rate; at its
// bound of addresses, rested ones are forgotten to make room, and a newcomer that finds none
// is charged to the shared budget alone.
TEST(HandshakeBudget, RefillsWithTimeAndRemembersABoundedNumberOfAddresses) {
  using detail::HandshakeBudget;
  const HandshakeLimits limits{
      .perAddressRate = 1, .perAddressBurst = 2, .allRate = 1, .allBurst = 5, .addresses = 2};
  HandshakeBudget budget(limits);
  const auto start = HandshakeBudget::Clock::now();
  struct Step {
    std::string address;
    double atSeconds;
    bool admitted;
  };
  const std::vector<Step> steps = {
      {"a", 0, true},   {"a", 0, true},    {"a", 0, false},    // a's burst is spent
      {"b", 0, true},                                          // its own bucket
      {"c", 0, true},                                          // no room: the shared one alone
      {"c", 0, true},   {"c", 0, false},                       // the shared one is spent
      {"a", 1.0, true}, {"a", 1.0, false},                     // a second brings one back
      {"d", 4.0, true}, {"d", 4.0, true},  {"d", 4.0, false},  // a and b rested: d has its own
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const auto at = start + std::chrono::duration_cast<HandshakeBudget::Clock::duration>(
                                std::chrono::duration<double>(step.atSeconds));
    EXPECT_EQ(budget.admit(step.address, at), step.admitted)
        << "step " << i << ": " << step.address;
  }
}

}  // namespace
}  // namespace skiffline::http
