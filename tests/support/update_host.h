// A real HTTPS update host for tests: nginx (Debian's nginx-light) on a loopback address with
// the test certificates, serving a temporary document root that the test fills. It runs as one
// process (no master, no workers, so it needs no other user) and is stopped and removed with
// the object, or killed if the test process dies.
//
//   auto host = UpdateHost::start();                   // or start({.extra = "location ... {}"})
//   ASSERT_TRUE(host) << host.error().text();
//   (*host)->put("download/version-linux.json", manifest);
//   checkForUpdate(client, (*host)->baseUrl(), dir, upd, table);
//   EXPECT_EQ((*host)->requests("GET /download/Veltrune-"), 1);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace veltrune::testing {

class UpdateHost {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::string cert = "server";  // a test certificate (test_certs.h)
    std::string extra;            // more directives inside the server block
  };

  static Expected<std::unique_ptr<UpdateHost>> start(Options opts);
  static Expected<std::unique_ptr<UpdateHost>> start();
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // "https://127.0.0.1:PORT", the base the update check is given.
  std::string baseUrl() const;
  std::string hostPort() const;
  const std::filesystem::path& root() const { return root_; }
  // Writes a file under the document root (folders made as needed).
  void put(const std::string& relPath, const std::string& content) const;
  // The access log: one line per request, "METHOD PATH STATUS ua=... cc=...".
  std::vector<std::string> accessLog() const;
  // Requests whose log line begins with prefix.
  int requests(const std::string& prefix) const;
  std::string errorLog() const;

  // The configuration for a host at address:port with files under dir: for running nginx
  // elsewhere (a namespace). Command: nginx -p dir -e dir/error.log -c dir/nginx.conf
  static std::string config(const std::filesystem::path& dir, const std::string& address, int port,
                            const std::string& certFile, const std::string& keyFile,
                            const std::string& extra);

 private:
  UpdateHost() = default;
  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace veltrune::testing
