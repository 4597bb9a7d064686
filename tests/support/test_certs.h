// The certificates of the tests, made once per build folder by tools/certs/make-test-certs (in
// <build>/test-certs; nothing secret is committed). Every certificate is signed by the test CA:
//   "server"     vpn.test.veltrune and 127.0.0.1, valid
//   "expired"    the same names, expired in 2020
//   "wrongname"  wrong.test.veltrune only
//
//   auto certs = TestCerts::get();             // generates on first use in the build
//   ASSERT_TRUE(certs) << certs.error().text();
//   certs->trustTestCA();                      // before the client's TLS runs
//   VtpdProcess::start({.cert = "expired"});   // the server picks its certificate by name
#pragma once

#include <string>

#include "common/error.h"

namespace veltrune::testing {

class TestCerts {
 public:
  // Generates the certificates if they are missing; safe from several processes at once.
  static Expected<TestCerts> get();

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string certFile(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string keyFile(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // Points OpenSSL's default trust file (SSL_CERT_FILE, read by the client's default verify
  // paths) at the test CA. Call before threads that use TLS are started.
  void trustTestCA() const;

 private:
  explicit TestCerts(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace veltrune::testing
