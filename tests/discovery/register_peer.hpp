#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/state/stored_security_context.hpp"

// A peer's HTTPS server as far as an answer to its announcement reaches it: it accepts TLS
// connections (asking for the client's certificate), records each request and answers
// as told. Open it on a loop inside the peer's namespace.
namespace skiffline::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string clientFingerprint;  // SHA-256 of the client certificate's DER; empty without one
};

enum class PeerAnswer { ok, serverError, silent };

class RegisterPeer {
 public:
  // Listens on address:port from the calling coroutine's executor.
  static boost::asio::awaitable<std::shared_ptr<RegisterPeer>> open(std::string address,
                                                                    std::uint16_t port,
                                                                    PeerAnswer answer);
  ~RegisterPeer();

  // The next request not yet taken, waiting up to `limit` (a watchdog) for it.
  std::optional<SeenRequest> nextRequest(std::chrono::milliseconds limit);
  std::size_t requestCount() const;

  struct State;
  explicit RegisterPeer(std::shared_ptr<State> state) : _state(std::move(state)) {}

 private:
  std::shared_ptr<State> _state;
};

// This test process's own device identity: the security context its discovery services
// announce and present, made once.
const StoredSecurityContext& ownSecurityContext();

}  // namespace skiffline::test
