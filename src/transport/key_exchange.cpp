#include "transport/key_exchange.hpp"

#include <stdexcept>

#include <openssl/ssl.h>

namespace skiffline::transport {

void nameKeyExchangeGroups(SSL_CTX* context) {
  if (SSL_CTX_set1_groups_list(context, kKeyExchangeGroups) != 1)
    throw std::runtime_error("Cannot set the TLS key exchange groups");
}

}  // namespace skiffline::transport
