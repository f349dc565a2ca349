#pragma once
// A self-signed certificate made by a test for its loopback servers, valid for
// "localhost" and 127.0.0.1. Only the test's own clients trust it (they are
// given `certificatePem` as an extra trust anchor); nothing else ever does.

#include <string>

namespace testing_support {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;

  // Made once per process: key generation is the slow part.
  static const TestCertificate& localhost();
};

}  // namespace testing_support
