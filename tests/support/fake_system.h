// Test doubles for the engine's platform interfaces: a System that records every call in
// order (and fails the calls a test asks it to), and an in-memory Device.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/sync.h"
#include "service/net/system.h"

namespace veltrune::testing {

// An in-memory virtual interface: packets the engine writes are held back, as a device that
// coalesces them would, and kept in `written` once Flush comes (so a writer that forgets to
// flush before it waits loses its packets); packets a test injects with deliver() come out of
// Read. Close wakes a blocked Read at once.
class FakeDevice final : public Device {
 public:
  explicit FakeDevice(std::string name = "tun7") : name_(std::move(name)) {}

  Result Close() override {
    if (closed_.isSet()) return fail("invalid argument");
    closed_.set();
    return {};
  }
  std::string Name() const override { return name_; }

  Expected<std::size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_.isSet()) return fail("device closed", ErrorKind::Closed);
      if (auto p = inbox_.tryPop()) {
        std::size_t n = std::min(buf.size(), p->size());
        std::copy_n(p->begin(), n, buf.begin());
        return n;
      }
      waitAny(realClock(), {&inbox_, &closed_});
    }
  }

  Expected<std::size_t> Write(std::span<uint8_t> buf) override {
    if (closed_.isSet()) return fail("device closed", ErrorKind::Closed);
    buf[0] = 0, buf[1] = 0, buf[2] = 0, buf[3] = 2;
    std::lock_guard lock(mu_);
    held_.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  Result Flush() override {
    std::lock_guard lock(mu_);
    for (auto& p : held_) written_.push_back(std::move(p));
    held_.clear();
    return {};
  }

  // Queues one packet (header included) for Read; false when the inbox is full.
  bool deliver(std::vector<uint8_t> packetWithHeader) {
    return inbox_.tryPush(std::move(packetWithHeader));
  }
  std::vector<std::vector<uint8_t>> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool closed() { return closed_.isSet(); }

 private:
  std::string name_;
  OneShot closed_;
  BoundedQueue<std::vector<uint8_t>> inbox_{4096};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> held_;  // written, not yet flushed
  std::vector<std::vector<uint8_t>> written_;
};

// Records every System call as one text line, e.g. "AddRoute tun7 10.0.0.0/8".
class FakeSystem final : public System {
 public:
  Result AddRoute(const std::string& ifname, const Prefix& p) override {
    return record("AddRoute " + ifname + " " + p.text());
  }
  void ClearDNS() override { (void)record("ClearDNS"); }
  Result Configure(const std::string& ifname, const std::string& local, const std::string& peer,
                   int prefixLen, int mtu) override {
    return record("Configure " + ifname + " " + local + " " + peer + " " +
                  std::to_string(prefixLen) + " " + std::to_string(mtu));
  }
  Result DelRoute(const std::string& ifname, const Prefix& p) override {
    return record("DelRoute " + ifname + " " + p.text());
  }
  std::string DeviceID() override { return "0123456789abcdef0123456789abcdef"; }
  void EnsureHostRoute(const IPAddr& server) override {
    (void)record("EnsureHostRoute " + server.text());
  }
  std::string OSDescription() override { return "TestOS 1.0; amd64"; }
  Expected<std::unique_ptr<Device>> OpenDevice() override {
    if (auto r = record("OpenDevice"); !r) return std::unexpected(r.error());
    auto d = std::make_unique<FakeDevice>();
    std::lock_guard lock(mu_);
    devices_.push_back(d.get());
    return std::unique_ptr<Device>(std::move(d));
  }
  void RemoveHostRoute() override { (void)record("RemoveHostRoute"); }
  Result SetDNS(const std::string& ifname, const std::vector<std::string>& servers) override {
    std::string line = "SetDNS " + ifname;
    for (const auto& s : servers) line += " " + s;
    return record(line);
  }

  // Makes every call whose line starts with prefix fail with the given text.
  void failCalls(const std::string& prefix, const std::string& text = "test failure") {
    std::lock_guard lock(mu_);
    failing_.emplace_back(prefix, text);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Called on the calling thread with each call's line once it is recorded; set it before the
  // code under test runs.
  std::function<void(const std::string&)> onCall;

  // The devices opened so far (owned by the engine; valid until it closes and drops them).
  std::vector<FakeDevice*> devices() {
    std::lock_guard lock(mu_);
    return devices_;
  }

 private:
  Result record(const std::string& line) {
    Result r;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(line);
      for (const auto& [prefix, text] : failing_) {
        if (line.rfind(prefix, 0) == 0) {
          r = fail(text);
          break;
        }
      }
    }
    if (onCall) onCall(line);
    return r;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> failing_;
  std::vector<FakeDevice*> devices_;
};

}  // namespace veltrune::testing
