// The system's own host-name resolver, asked for IPv4 addresses only, within a time limit.
#pragma once

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/netaddr.h"

namespace veltrune {

// Looks name up with the system resolver (IPv4 only). An IPv4-mapped address comes back as
// plain IPv4. Fails when nothing is found or the limit passes first.
Expected<std::vector<IPAddr>> lookupSystem(const std::string& name, Duration limit);

}  // namespace veltrune
