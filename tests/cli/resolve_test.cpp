/*
 * Checks the text that resolveReport produces, without touching a real network. A fake platform
 * returns its public fields as they stand at the moment of the call, so a test fills them before
 * it calls report. That helper joins the lines it is handed into one string, which the tests
 * compare whole.
 */
#include "service/cli/resolve.h"

#include <gtest/gtest.h>

namespace veltrune {
namespace {

// Answers the lookups of the resolver test; nothing else is used.
class FakePlatform final : public PlatformSystem {
 public:
  DefaultRoute route;
  std::vector<std::string> dns;
  Expected<std::vector<IPAddr>> found = std::vector<IPAddr>{};
  // The starting text is no interface name, so a lookup that never happened cannot pass for one
  // made with an empty name.
  std::string askedDNSFor = "(not asked)";

  DefaultRoute defaultRoute() override { return route; }
  std::vector<std::string> physicalDNS(const std::string& ifname) override {
    askedDNSFor = ifname;
    return dns;
  }
  Expected<std::vector<IPAddr>> Resolve(const std::string&) override { return found; }

  void setDry(bool) override {}
  void CleanStale() override {}
  void watchNetwork(std::function<void()>) override {}
  Result AddRoute(const std::string&, const Prefix&) override { return {}; }
  void ClearDNS() override {}
  Result Configure(const std::string&, const std::string&, const std::string&, int, int) override {
    return {};
  }
  Result DelRoute(const std::string&, const Prefix&) override { return {}; }
  std::string DeviceID() override { return {}; }
  void EnsureHostRoute(const IPAddr&) override {}
  std::string OSDescription() override { return {}; }
  Expected<std::unique_ptr<Device>> OpenDevice() override { return fail("no device"); }
  void RemoveHostRoute() override {}
  Result SetDNS(const std::string&, const std::vector<std::string>&) override { return {}; }
};

// Adds nothing between the lines, so the line feeds in the expected texts come from resolveReport
// itself.
std::string report(FakePlatform& sys, const std::string& server) {
  std::string out;
  resolveReport(sys, server, [&](const std::string& line) { out += line; });
  return out;
}

TEST(ResolveReport, PrintsRouteDnsAndLookup) {
  FakePlatform sys;
  sys.route = {"192.168.1.1", "eth0"};
  sys.dns = {"192.168.1.1", "9.9.9.9"};
  sys.found = std::vector<IPAddr>{*IPAddr::parse("203.0.113.5"), *IPAddr::parse("203.0.113.6")};
  EXPECT_EQ(report(sys, "vpn.test"),
            "default route: gateway=192.168.1.1 interface=eth0 dns=[192.168.1.1 9.9.9.9]\n"
            "vpn.test -> [203.0.113.5 203.0.113.6] <nil>\n");
  // The servers must be asked for on the interface of the default route, not on a fixed or empty
  // name.
  EXPECT_EQ(sys.askedDNSFor, "eth0");
}

TEST(ResolveReport, EmptyListsAndTheLookupError) {
  FakePlatform sys;
  // The route and the DNS list stay empty, and the error's text takes the place that <nil> has
  // after a lookup that worked.
  sys.found = fail("lookup vpn.test: no such host");
  EXPECT_EQ(report(sys, "vpn.test"),
            "default route: gateway= interface= dns=[]\n"
            "vpn.test -> [] lookup vpn.test: no such host\n");
}

}  // namespace
}  // namespace veltrune
