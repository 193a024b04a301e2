#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <openssl/types.h>

// The TLS sessions peers' servers gave this device, offered back on the next connection to the
// same peer. Every device answers every announcement it hears with a register call, so on a
// LAN of many the calls go to devices met many times before: a resumed handshake costs the
// server no signature with its RSA key, which a full one does. A peer that does not resume
// (no ticket, or one it no longer takes) simply does a full handshake.
namespace skiffline {

// The peers whose sessions are kept at most: the least recently given way to a new one.
inline constexpr std::size_t kKeptTlsSessions = 256;

class TlsSessions {
 public:
  // Makes the client context keep the sessions its connections are given, per peer. The
  // context owns them from then on and frees them when it goes.
  static void keepFor(SSL_CTX* context, std::size_t capacity = kKeptTlsSessions);

  // For a connection that is about to shake hands with `peer` ("address:port"): offers the
  // session kept for that peer, if any, and keeps the one the peer gives it. Does nothing on a
  // context that keeps no sessions.
  static void offer(SSL* connection, const std::string& peer);

  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;
  ~TlsSessions();

 private:
  explicit TlsSessions(std::size_t capacity) : _capacity(capacity) {}
  static int given(SSL* connection, SSL_SESSION* session);
  // A copy of the session kept for `peer`, or null.
  SSL_SESSION* find(const std::string& peer);
  void keep(const std::string& peer, SSL_SESSION* session);

  using Entry = std::pair<std::string, SSL_SESSION*>;
  const std::size_t _capacity;
  std::mutex _lock;
  std::list<Entry> _byUse;  // the least recently given first; under _lock
  std::unordered_map<std::string, std::list<Entry>::iterator> _byPeer;  // under _lock
};

}  // namespace skiffline
