#include "client/tls_sessions.hpp"

#include <openssl/ssl.h>

namespace skiffline {
namespace {

void freeSessions(void*, void* kept, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TlsSessions*>(kept);  // NOLINT: owned by the context's ex data
}

void freePeer(void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(peer);  // NOLINT: owned by the connection's ex data
}

int contextSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessions);
  return slot;
}

int connectionSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeer);
  return slot;
}

}  // namespace

TlsSessions::~TlsSessions() {
  for (auto& [peer, session] : _byUse) SSL_SESSION_free(session);
}

void TlsSessions::keepFor(SSL_CTX* context, std::size_t capacity) {
  if (contextSlot() < 0 || connectionSlot() < 0) return;  // no sessions kept: full handshakes
  auto* sessions = new TlsSessions(capacity);  // NOLINT: owned by the context from here on
  if (SSL_CTX_set_ex_data(context, contextSlot(), sessions) != 1) {
    delete sessions;  // NOLINT
    return;
  }
  // OpenSSL's own client cache is keyed by nothing a client can look up by; the sessions are
  // handed to us as they come, for TLS 1.3 after the handshake, while the answer is read.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &TlsSessions::given);
}

void TlsSessions::offer(SSL* connection, const std::string& peer) {
  auto* sessions =
      static_cast<TlsSessions*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), contextSlot()));
  if (sessions == nullptr) return;
  auto* name = new std::string(peer);  // NOLINT: owned by the connection's ex data
  if (SSL_set_ex_data(connection, connectionSlot(), name) != 1) {
    delete name;  // NOLINT
    return;
  }
  if (SSL_SESSION* session = sessions->find(peer)) {
    SSL_set_session(connection, session);  // takes a reference of its own
    SSL_SESSION_free(session);
  }
}

int TlsSessions::given(SSL* connection, SSL_SESSION* session) {
  auto* sessions =
      static_cast<TlsSessions*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), contextSlot()));
  const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(connection, connectionSlot()));
  if (sessions == nullptr || peer == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  // A copy of our own: OpenSSL marks the connection's session as not to be resumed when the
  // connection ends without a close_notify of ours, as a call does that reads its answer and
  // closes.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) sessions->keep(*peer, copy);
  return 0;
}

// A copy for the connection, for the same reason as above: the kept one stays resumable
// however that connection ends (with TLS 1.2 a resumed connection brings no new session).
SSL_SESSION* TlsSessions::find(const std::string& peer) {
  const std::lock_guard locked(_lock);
  const auto found = _byPeer.find(peer);
  if (found == _byPeer.end()) return nullptr;
  return SSL_SESSION_dup(found->second->second);
}

// The newest session replaces the one before: it is the one the peer gave last, and with
// TLS 1.3 each is best used for few connections.
void TlsSessions::keep(const std::string& peer, SSL_SESSION* session) {
  SSL_SESSION* dropped = nullptr;
  {
    const std::lock_guard locked(_lock);
    if (const auto found = _byPeer.find(peer); found != _byPeer.end()) {
      dropped = found->second->second;
      _byUse.erase(found->second);
      _byPeer.erase(found);
    } else if (_byUse.size() >= _capacity && !_byUse.empty()) {
      dropped = _byUse.front().second;
      _byPeer.erase(_byUse.front().first);
      _byUse.pop_front();
    }
    _byUse.emplace_back(peer, session);
    _byPeer.emplace(peer, std::prev(_byUse.end()));
  }
  if (dropped != nullptr) SSL_SESSION_free(dropped);
}

}  // namespace skiffline
