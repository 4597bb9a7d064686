// Where a session's IP packets go, and how packets come back to the client.
//
// Every session has one PacketSink. The session thread calls fromClient() with each data frame
// the client sends; the sink answers through the session's ClientLink: sendNow() on the session
// thread (an answer computed at once, as the ICMP responder and the echo do), or post() from a
// thread of the sink's own.
//
// A sink with a descriptor of its own may instead name it in readableFd(): the session thread
// then watches it while it waits for the client (and checks it before every read of the
// stream) and calls onReadable() when it is readable, which answers with sendNow(). So a
// packet from the sink reaches the client without waking a second thread.
//
// This is the seam for real traffic between network namespaces: a sink that owns a TUN device
// lives in its own file (tun_sink_linux.cpp, built on Linux only) and registers itself under a
// name with a static `registerSink("tun", factory)`. Its fromClient() writes the packet to the
// device; the device is its readableFd(), and onReadable() sends what the device holds; its
// destructor closes the device. Settings reach it as --sink-arg KEY=VALUE
// (SinkContext::args). Every .cpp in this folder is linked into the program, so registering needs
// no other change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vtpd {

class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Session thread only: writes one data frame to the client (buffered; flushed before the
  // session next waits for the client).
  virtual void sendNow(std::span<const uint8_t> packet) = 0;
  // Any thread: queues a copy of the packet for the client; false when the queue is full (the
  // packet is dropped) or the session has ended.
  virtual bool post(std::span<const uint8_t> packet) = 0;
};

struct SinkContext {
  int sessionId = 0;
  std::string clientIP;                     // the address the session's Config gave the client
  std::string gateway;                      // the Config's gateway
  std::map<std::string, std::string> args;  // --sink-arg KEY=VALUE
  ClientLink* link = nullptr;
};

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Session thread: one IP packet from the client (the payload of a data frame). A sink may
  // hold it back until the next fromClient or flush.
  virtual void fromClient(std::span<const uint8_t> packet) = 0;
  // Session thread, before it may wait for the client: passes on whatever fromClient held back.
  virtual void flush() {}
  virtual std::string_view name() const = 0;
  // What the sink has done so far, as a JSON object, for the control channel.
  virtual nlohmann::json stats() const = 0;
  // A descriptor for the session thread to watch for reading, or -1 (the default) for none.
  virtual int readableFd() const { return -1; }
  // Session thread, when readableFd() is readable: sends what it holds with sendNow(). Returns
  // without waiting; the session flushes afterwards.
  virtual void onReadable() {}
};

using SinkFactory =
    std::function<veltrune::Expected<std::unique_ptr<PacketSink>>(const SinkContext&)>;

// Makes a sink kind available under name (to --sink and the "sink" command). Call from a static
// initialiser; returns true so that it can initialise a variable.
bool registerSink(std::string name, SinkFactory factory);
veltrune::Expected<std::unique_ptr<PacketSink>> makeSink(std::string_view name,
                                                         const SinkContext& ctx);
std::vector<std::string> sinkNames();

}  // namespace vtpd
