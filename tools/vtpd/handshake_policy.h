// How the server answers upgrade requests: normally, or in one of the ways a client must cope
// with (a refusal, a refused token, a wrong first frame, no answer at all).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/vtpd/refusal.h"

namespace vtpd {

enum class Scenario {
  Normal,     // 101, then the Config
  Silent,     // TLS accepted and the request read, never answered
  PingFirst,  // 101, then a ping instead of the Config
  BadConfig,  // 101, then a Config frame whose body is not JSON
  NoConfig,   // 101, then nothing
};

std::optional<Scenario> parseScenario(std::string_view name);
std::string_view scenarioName(Scenario s);

struct HandshakePolicy {
  Scenario scenario = Scenario::Normal;
  std::optional<Refusal> refusal;  // refuse every upgrade this way (before authentication)
  int refuseCount = -1;            // how many more upgrades to refuse; -1: all
  bool refuseTokens = false;       // answer 401 to every bearer token
};

}  // namespace vtpd
