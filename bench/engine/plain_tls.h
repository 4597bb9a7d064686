// The yardstick of the engine benchmark: how fast a plain OpenSSL TLS stream on loopback moves
// fixed-size messages to an echo server and back, with the same amount in flight as the
// tunnel gets. The server echoes on a thread of its own; the client is one thread that writes
// and reads the same non-blocking connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace veltrune::bench {

struct PlainTlsResult {
  double seconds = 0;
  uint64_t messages = 0;  // echoed back in full
  double cpuSeconds = 0;  // used by both ends (this process) while measuring
};

// CPU time (user and system) a process has used so far, in seconds; 0 when unknown.
double processCpuSeconds(int pid);

// Sends size-byte messages (one SSL_write each), keeping at most window of them unanswered,
// for about duration after a short warm-up.
PlainTlsResult runPlainTls(const std::string& certFile, const std::string& keyFile,
                           std::size_t size, std::size_t window,
                           std::chrono::milliseconds duration);

}  // namespace veltrune::bench
