/*
 * Makes a throwaway CA and two certificates signed by it, running the openssl program once per
 * step. The extension files are written first, then the self-signed CA is created, then server and
 * client each get a key with a signing request and a certificate. Later steps read files left by
 * earlier ones, so the order matters.
 */
#include "support/test_certs.h"

#include <fstream>

#include "platform/process.h"

namespace pelkaris::testing {

namespace {

base::Status Openssl(const std::vector<std::string>& args, const std::string& dir) {
  platform::ProcessSpec spec;
  spec.argv = {"openssl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dir;
  // openssl reports its errors on stderr; merging it puts them into r.out, which the failure
  // message quotes.
  spec.merge_stderr = true;
  spec.timeout = std::chrono::milliseconds(60000);
  PK_ASSIGN(auto r, platform::RunProcess(spec));
  if (r.exit_code != 0) return base::Fail("openssl " + args.front() + " failed: " + r.out);
  return {};
}

}  // namespace

base::Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
  TestCertificates c;
  c.ca_cert = dir + "/ca.pem";
  c.ca_key = dir + "/ca.key";
  c.server_cert = dir + "/server.pem";
  c.server_key = dir + "/server.key";
  c.client_cert = dir + "/client.pem";
  // The inner scope closes both streams, so the files are fully written before openssl reads them.
  c.client_key = dir + "/client.key";
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:model.test\nbasicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    std::ofstream cext(dir + "/client.ext");
    cext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n";
  }
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  PK_TRY(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.ca_key, "-out", c.ca_cert, "-days",
                  "2", "-subj", "/CN=Pelkaris Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 dir));
  for (auto [name, ext] : {std::pair{"server", "server.ext"}, std::pair{"client", "client.ext"}}) {
    std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr", pem = dir + "/" + name + ".pem";
    PK_TRY(Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                    std::string("/CN=") + (std::string(name) == "server" ? "127.0.0.1" : "pelkaris-client")},
                   dir));
    // The certificate takes its alternative names and key usage from -extfile, since the request
    // above is made without them. The output names match the paths set in c: "server" gives
    // server.pem.
    PK_TRY(Openssl({"x509", "-req", "-in", csr, "-CA", c.ca_cert, "-CAkey", c.ca_key, "-CAcreateserial", "-out", pem,
                    "-days", "2", "-extfile", dir + "/" + ext},
                   dir));
  }
  return c;
}

}  // namespace pelkaris::testing
