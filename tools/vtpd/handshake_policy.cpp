/*
 * Translates scenarios to their command words and back through one shared table, so both
 * directions use the same spelling.
 */
#include "tools/vtpd/handshake_policy.h"

namespace vtpd {

namespace {
constexpr std::pair<Scenario, std::string_view> scenarioNames[] = {
    {Scenario::Normal, "normal"},        {Scenario::Silent, "silent"},
    {Scenario::PingFirst, "ping-first"}, {Scenario::BadConfig, "bad-config"},
    {Scenario::NoConfig, "no-config"},
};
}  // namespace

std::optional<Scenario> parseScenario(std::string_view name) {
  for (auto [s, n] : scenarioNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

std::string_view scenarioName(Scenario s) {
  for (auto [v, n] : scenarioNames) {
    if (v == s) return n;
  }
  // Reached only by a value without a row in the table.
  return "?";
}

}  // namespace vtpd
