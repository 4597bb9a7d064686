// Turning the server's session configuration into machine configuration: the device (with its
// pump), the address, MTU and DNS, and the routes into the tunnel, of which only the
// differences are applied. closeDevice undoes all of it when a run ends.
//
// Threads: applyConfig and closeDevice run on the run thread; applyRoutes also on a reader
// thread when the server sends a new configuration mid-session. rmu guards dev, appliedIP,
// appliedRoutes and pumpThread and serialises these operations; applyRoutes takes mu inside
// rmu to publish the mode (order rmu then mu). System calls run under rmu, which nothing
// else waits on in a hurry: it is the route lock, never taken by the public operations.
#include <algorithm>
#include <thread>

#include "service/engine/tunnel.h"
#include "service/log/log.h"

namespace veltrune {

namespace {

int mtuFor(int64_t mtu) { return mtu >= 576 && mtu <= 1500 ? static_cast<int>(mtu) : 1400; }

}  // namespace

Result Tunnel::applyConfig(const vtp::Config& cfg) {
  auto ip = IPAddr::parse(cfg.ip);
  if (!ip || !ip->is4() || cfg.prefix < 1 || cfg.prefix > 32) {
    return fail("ค่าที่เซิร์ฟเวอร์ส่งมาไม่ถูกต้อง");
  }
  {
    std::lock_guard lock(rmu);
    if (!dev) {
      auto opened = sys_.OpenDevice();
      if (!opened) return fail(fmt::format("สร้างการ์ดเครือข่าย Veltrune ไม่ได้: {}", opened.error()));
      dev = std::move(*opened);
      appliedIP.clear();
      appliedRoutes.clear();
      // Packets left from an earlier run are not sent into this one.
      while (auto p = q.tryPop()) free.tryPush(*p);
      Logf("adapter {} created", dev->Name());
      pumpThread = std::thread([this, d = dev.get()] { pump(d); });
    }
    // A reconnect that brings the same address leaves the interface, MTU and DNS alone.
    if (cfg.ip != appliedIP) {
      const int mtu = mtuFor(cfg.mtu);
      const std::string& gateway = IPAddr::parse(cfg.gateway) ? cfg.gateway : cfg.ip;
      const int prefix = static_cast<int>(cfg.prefix);
      if (auto r = sys_.Configure(dev->Name(), cfg.ip, gateway, prefix, mtu); !r) {
        return fail(fmt::format("ตั้ง IP ไม่สำเร็จ: {}", r.error()));
      }
      if (auto r = sys_.SetDNS(dev->Name(), cfg.dns.items); !r) {
        Logf("set dns: {}", r.error());
      }
      appliedIP = cfg.ip;
      Logf("config ip={}/{} mtu={} dns={}", cfg.ip, prefix, mtu, cfg.dns.items.size());
    }
  }
  applyRoutes(cfg.routes.items);
  return {};
}

void Tunnel::applyRoutes(const std::vector<std::string>& routes) {
  std::lock_guard lock(rmu);
  if (!dev) return;
  const auto& source = routeOverride.empty() ? routes : routeOverride;

  std::vector<Prefix> wanted;
  bool full = false;
  auto want = [&](const Prefix& p) {
    if (std::find(wanted.begin(), wanted.end(), p) == wanted.end()) wanted.push_back(p);
  };
  for (const auto& text : source) {
    auto p = Prefix::parse(trimSpace(text));
    if (!p || !p->addr().is4()) continue;
    if (p->len() == 0) {
      // The whole IPv4 space as two halves, which win over the default route without
      // replacing it.
      want(Prefix(IPAddr::v4(0), 1));
      want(Prefix(IPAddr::v4(0x80000000u), 1));
      full = true;
    } else {
      want(p->masked());
    }
  }
  std::vector<std::pair<std::string, Prefix>> byText;
  byText.reserve(wanted.size());
  for (const auto& p : wanted) byText.emplace_back(p.text(), p);
  std::sort(byText.begin(), byText.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  wanted.clear();
  for (const auto& [text, p] : byText) wanted.push_back(p);

  auto contains = [](const std::vector<Prefix>& list, const Prefix& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  const std::string ifname = dev->Name();
  for (const auto& p : appliedRoutes) {
    if (contains(wanted, p)) continue;
    if (auto r = sys_.DelRoute(ifname, p); !r) Logf("route delete {}: {}", p.text(), r.error());
  }
  int added = 0;
  for (const auto& p : wanted) {
    if (contains(appliedRoutes, p)) continue;
    ++added;
    if (auto r = sys_.AddRoute(ifname, p); !r) Logf("route add {}: {}", p.text(), r.error());
  }
  const char* mode = full ? "full" : "split";
  if (added != 0 || wanted.size() != appliedRoutes.size()) {
    Logf("routes: {} ({} tunnel)", wanted.size(), mode);
  }
  // A route whose change failed counts as changed: retrying it on every configuration would
  // only repeat the failure.
  appliedRoutes = std::move(wanted);

  std::lock_guard stateLock(mu);
  st.Mode = mode;
}

void Tunnel::closeDevice() {
  std::unique_ptr<Device> closed;
  std::thread pumpOfDevice;
  {
    std::lock_guard lock(rmu);
    if (dev) {
      sys_.ClearDNS();
      (void)dev->Close();  // the interface goes with its address and routes; the pump ends
      closed = std::move(dev);
      pumpOfDevice = std::move(pumpThread);
    }
    appliedIP.clear();
    appliedRoutes.clear();
    sys_.RemoveHostRoute();
  }
  if (pumpOfDevice.joinable()) pumpOfDevice.join();
}

}  // namespace veltrune
