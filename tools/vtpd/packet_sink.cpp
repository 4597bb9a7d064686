/*
 * Keeps a process-wide table from sink name to factory, filled by registerSink and read by
 * makeSink and sinkNames under one mutex.
 */
#include "tools/vtpd/packet_sink.h"

#include <mutex>

namespace vtpd {

namespace {

// Static initialisers of several files register here, so the table is created on first use.
struct Registry {
  std::mutex mu;
  std::map<std::string, SinkFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

bool registerSink(std::string name, SinkFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A second registration under the same name replaces the first.
  r.factories[std::move(name)] = std::move(factory);
  return true;
}

veltrune::Expected<std::unique_ptr<PacketSink>> makeSink(std::string_view name,
                                                         const SinkContext& ctx) {
  SinkFactory f;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) return veltrune::fail("unknown sink " + std::string(name));
    // The factory is copied so that it runs after the lock is released; a slow one, or one that
    // uses the registry itself, then blocks nobody.
    f = it->second;
  }
  return f(ctx);
}

std::vector<std::string> sinkNames() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [k, v] : r.factories) names.push_back(k);
  return names;
}

}  // namespace vtpd
