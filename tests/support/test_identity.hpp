#pragma once

#include <string>

namespace skiffline::test {

// A throw-away TLS identity for test servers: an RSA key and a self-signed certificate as PEM
// text, made once per test process with the openssl CLI. Throws when openssl fails.
struct TestIdentity {
  std::string privateKeyPem;
  std::string certificatePem;
};

const TestIdentity& testIdentity();

// A fresh temporary directory (under $TMPDIR or /tmp) that the caller may remove.
std::string makeTempDirectory();

}  // namespace skiffline::test
