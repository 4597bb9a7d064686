/*
 * Builds the macOS system object from the bypass prefixes and the running process's tool settings.
 */
#include "service/net/darwin/net_darwin.h"

namespace veltrune {

std::unique_ptr<PlatformSystem> newSystem(std::vector<Prefix> bypass) {
  return std::make_unique<darwinSys>(std::move(bypass), DarwinTools::forProcess());
}

}  // namespace veltrune
