// The command line of vtpd.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/vtpd/handshake_policy.h"
#include "vtp/vtp.h"

namespace vtpd {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";
  std::string certFile;
  std::string keyFile;
  std::string portFile;
  std::string usersFile;
  std::string recordDir;
  std::string controlSocket;
  std::string logFile;

  // The Config each session gets.
  std::string pool = "10.77.0.0/24";
  std::optional<std::string> ip;       // every client gets this text instead of a pool address
  std::optional<int64_t> prefix;       // instead of the pool's prefix length
  std::optional<std::string> gateway;  // instead of the pool's first address
  vtp::OptionalList dns;
  vtp::OptionalList routes;
  int64_t mtu = 1400;
  int64_t keepalive = 0;
  int64_t timeout = 0;
  std::string serverName = "vtpd";
  std::optional<std::string> account;       // the Config's user instead of the login name
  std::optional<std::string> sessionToken;  // every session gets this token

  HandshakePolicy policy;
  std::string sink = "icmp";
  std::map<std::string, std::string> sinkArgs;
};

// The text printed by --help.
std::string usage();

// Parses argv (without the program name). A result with `help` set means --help was given.
struct ParsedOptions {
  ServerOptions options;
  bool help = false;
};
veltrune::Expected<ParsedOptions> parseOptions(const std::vector<std::string>& args);

// "a,b,,c" as the list a, b, c (blanks trimmed, empty entries skipped); "" is an empty list.
vtp::OptionalList parseList(std::string_view text);

}  // namespace vtpd
