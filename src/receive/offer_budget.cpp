#include "receive/offer_budget.hpp"

#include <utility>

#include "util/memory_return.hpp"

namespace skiffline {
namespace {

// An offer that read this much left enough freed memory behind to be worth handing back.
constexpr std::uint64_t kLargeOfferBytes = 1024 * 1024;

}  // namespace

OfferBudget::Hold::Hold(OfferBudget& budget, std::string address)
    : _budget(&budget), _address(std::move(address)) {
  ++_budget->_byAddress[_address].offers;
}

OfferBudget::Hold::Hold(Hold&& other) noexcept
    : _budget(std::exchange(other._budget, nullptr)),
      _address(std::move(other._address)),
      _charged(other._charged),
      _mostBytes(other._mostBytes) {}

OfferBudget::Hold::~Hold() {
  if (_budget == nullptr) return;
  _budget->release(_address, _charged);
  if (_mostBytes >= kLargeOfferBytes) returnFreedMemory();
}

bool OfferBudget::Hold::charge(std::size_t files, std::uint64_t bytes) {
  const OfferAllowance now{.files = files, .bytes = bytes};
  auto& held = _budget->_byAddress.find(_address)->second;
  _budget->change(held, _charged, now);
  _charged = now;
  if (bytes > _mostBytes) _mostBytes = bytes;
  return within(held.allowance, _budget->_limits.perAddress) &&
         within(_budget->_all, _budget->_limits.all);
}

void OfferBudget::change(Held& held, const OfferAllowance& from, const OfferAllowance& to) {
  for (auto* total : {&held.allowance, &_all}) {
    total->files = total->files - from.files + to.files;
    total->bytes = total->bytes - from.bytes + to.bytes;
  }
}

void OfferBudget::release(const std::string& address, const OfferAllowance& charged) {
  const auto it = _byAddress.find(address);
  change(it->second, charged, {});
  if (--it->second.offers == 0) _byAddress.erase(it);
}

OfferAllowance OfferBudget::heldBy(const std::string& address) const {
  const auto it = _byAddress.find(address);
  return it == _byAddress.end() ? OfferAllowance{} : it->second.allowance;
}

}  // namespace skiffline
