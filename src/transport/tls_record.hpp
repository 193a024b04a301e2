#pragma once

#include <cstddef>

#include <openssl/err.h>

// What the two halves of TlsStream (tls_stream.cpp, tls_writes.cpp) both need of TLS.
namespace skiffline::transport {

// The text of one record at most, and the record as it comes over the wire at most: header,
// text, and what the cipher adds.
inline constexpr std::size_t kMaxRecordText = 16 * 1024;
inline constexpr std::size_t kTlsRecordBytes = 5 + kMaxRecordText + 256;

// OpenSSL's error queue must be empty before a call whose failure SSL_get_error reads. It nearly
// always is (every failure here empties it), and emptying it anyway walks all of its slots:
// more work than a small record's whole read.
inline void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace skiffline::transport
