#pragma once
// Test certificates made at test time with the openssl program: a private
// CA, a server certificate for 127.0.0.1, localhost and model.test (a name
// that is not loopback, so requests to it go through a proxy), and a client
// certificate, both signed by the CA.
#include <string>

#include "base/error.h"

namespace pelkaris::testing {

struct TestCertificates {
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
};

// Writes the files into dir (which must exist).
base::Result<TestCertificates> MakeTestCertificates(const std::string& dir);

}  // namespace pelkaris::testing
