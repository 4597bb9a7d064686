// A self-signed certificate for vpn.test.veltrune and 127.0.0.1, made once per test process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace veltrune::testing {

class TestCerts {
 public:
  // The static local runs the constructor on the first call only, even with several threads, so
  // every caller shares one certificate.
  static const TestCerts& get() {
    static TestCerts certs;
    return certs;
  }
  // The same file as serverCert(): a self-signed certificate is its own issuer.
  std::string caFile() const { return dir_ + "/server.pem"; }
  std::string serverCert() const { return dir_ + "/server.pem"; }
  std::string serverKey() const { return dir_ + "/server.key"; }

 private:
  TestCerts() {
    // The process id keeps test processes running side by side from overwriting each other's key.
    dir_ = std::filesystem::temp_directory_path() / ("veltrune-certs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-subj /CN=vpn.test.veltrune -addext "
                      "subjectAltName=DNS:vpn.test.veltrune,IP:127.0.0.1 -days 30 -keyout " +
                      dir_ + "/server.key -out " + dir_ + "/server.pem 2>/dev/null";
    // Without the files no caller could go on, so the process ends here.
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  std::string dir_;
};

}  // namespace veltrune::testing
