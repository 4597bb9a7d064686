// The route state file, any content: every route read is a "host" or "net" line's rest, and
// the routes that hold valid addresses, written again, read back in the same order.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/net/route_state.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// The file under test lives in memory; the round trip writes a real file in a private folder.
struct Files {
  int memfd = -1;
  fs::path input;
  fs::path dir;

  Files() {
    memfd = ::memfd_create("route-state", MFD_CLOEXEC);
    FUZZ_CHECK(memfd >= 0, "memfd");
    input = "/proc/self/fd/" + std::to_string(memfd);
    std::string tmpl = (fs::temp_directory_path() / "route-state-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Files& f = files();
  FUZZ_CHECK(::ftruncate(f.memfd, 0) == 0, "truncate");
  FUZZ_CHECK(::pwrite(f.memfd, data, size, 0) == static_cast<ssize_t>(size), "write");

  auto routes = veltrune::readRouteState(f.input);
  FUZZ_CHECK(routes.has_value(), "a readable file reads");
  std::optional<veltrune::IPAddr> server;
  std::vector<veltrune::Prefix> bypass;
  for (const auto& r : *routes) {
    FUZZ_CHECK(r.kind == "host" || r.kind == "net", "only host and net lines");
    FUZZ_CHECK(r.target.find('\n') == std::string::npos, "one line each");
    if (r.kind == "host" && !server) server = veltrune::IPAddr::parse(r.target);
    if (r.kind == "net") {
      if (auto p = veltrune::Prefix::parse(r.target)) bypass.push_back(*p);
    }
  }
  if (!server) return 0;

  const fs::path path = f.dir / "veltrune.routes";
  FUZZ_CHECK(veltrune::writeRouteState(path, *server, bypass).has_value(), "writes");
  auto again = veltrune::readRouteState(path);
  FUZZ_CHECK(again && again->size() == bypass.size() + 1, "every route reads back");
  FUZZ_CHECK((*again)[0].kind == "host" && (*again)[0].target == server->text(), "host first");
  for (std::size_t i = 0; i < bypass.size(); ++i) {
    const auto& r = (*again)[i + 1];
    FUZZ_CHECK(r.kind == "net" && r.target == bypass[i].text(), "bypass routes in order");
  }
  return 0;
}
