#include "server/http/handshake_budget.hpp"

#include <algorithm>

namespace skiffline::http::detail {

HandshakeBudget::HandshakeBudget(const HandshakeLimits& limits) : _limits(limits) {
  _all.tokens = _limits.allBurst;
  _all.at = Clock::now();
}

void HandshakeBudget::refill(Bucket& bucket, double rate, double burst, Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - bucket.at;
  if (elapsed.count() > 0) bucket.tokens = std::min(burst, bucket.tokens + elapsed.count() * rate);
  bucket.at = std::max(bucket.at, now);
}

void HandshakeBudget::forgetRested(Clock::time_point now) {
  const std::chrono::duration<double> sinceSweep = now - _lastSweep;
  if (sinceSweep.count() * _limits.perAddressRate < 1.0) return;
  _lastSweep = now;
  std::erase_if(_byAddress, [&](const auto& entry) {
    Bucket bucket = entry.second;
    refill(bucket, _limits.perAddressRate, _limits.perAddressBurst, now);
    return bucket.tokens >= _limits.perAddressBurst;
  });
}

bool HandshakeBudget::admit(const std::string& address, Clock::time_point now) {
  refill(_all, _limits.allRate, _limits.allBurst, now);
  Bucket* own = nullptr;
  if (const auto found = _byAddress.find(address); found != _byAddress.end()) {
    own = &found->second;
    refill(*own, _limits.perAddressRate, _limits.perAddressBurst, now);
  } else {
    if (_byAddress.size() >= _limits.addresses) forgetRested(now);
    if (_byAddress.size() < _limits.addresses)
      own = &_byAddress.emplace(address, Bucket{_limits.perAddressBurst, now}).first->second;
  }
  if (_all.tokens < 1.0 || (own != nullptr && own->tokens < 1.0)) return false;
  _all.tokens -= 1.0;
  if (own != nullptr) own->tokens -= 1.0;
  return true;
}

bool HandshakeBudget::admit(const boost::asio::ip::tcp::socket& socket,
                            const std::string& address) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec && peer.address().is_loopback() && !_limits.countLoopback) return true;
  return admit(address);
}

}  // namespace skiffline::http::detail
