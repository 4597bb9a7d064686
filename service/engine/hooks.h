// The default hooks of a new Tunnel: how it finds, reaches and secures the server unless a
// mode or a test replaces them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netaddr.h"
#include "service/engine/conn.h"

namespace veltrune {

// The system resolver, IPv4 only, within 8 seconds.
Expected<std::vector<IPAddr>> defaultResolve(const std::string& server);
// TCP over IPv4 to port 443, connect timeout 10 seconds.
Expected<std::shared_ptr<NetConn>> defaultDialTCP(const IPAddr& addr);
// Server name = the server text, TLS 1.2 at least, verified against the system's roots.
TlsConfig defaultTlsConfig(const std::string& server);

}  // namespace veltrune
