// Asking given DNS servers directly for a name's IPv4 addresses, from sockets that the caller
// prepares before they connect (bound to the physical interface), so the query leaves through
// the physical network whatever the routing table and the system resolver say.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/netaddr.h"

namespace veltrune {

struct DirectLookup {
  // IPv4 server addresses; every new query connection goes to the next one in turn, port 53.
  std::vector<std::string> servers;
  // Runs on each new socket before it connects (for example to bind it to an interface);
  // returns false to refuse the socket.
  std::function<bool(int fd)> prepareSocket;
  Duration connectTimeout = std::chrono::seconds(2);
  Duration lookupTimeout = std::chrono::seconds(4);
  uint16_t port = 53;  // tests point this at a server on loopback
};

// A records of name through the servers of how. Fails when the lookup gives no address.
Expected<std::vector<IPAddr>> lookupDirect(const std::string& name, const DirectLookup& how);

}  // namespace veltrune
