#pragma once
// A self-signed TLS certificate and its key, made when a test starts and known
// only to that test: the loopback servers present it, and the test's client
// trusts it as an extra anchor. Nothing is written to disk.
//
//   auto certificate = TestCertificate::make({"IP:127.0.0.1"});
//   platform::BeastWebSocket network(certificate.certificatePem);

#include <string>
#include <vector>

namespace quorvane::testing {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;

  // `subjectAltNames` in OpenSSL's form: "IP:127.0.0.1", "DNS:localhost".
  static TestCertificate make(const std::vector<std::string>& subjectAltNames);
};

}  // namespace quorvane::testing
