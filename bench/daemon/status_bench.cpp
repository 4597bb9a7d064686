// How long a "status" exchange with the background service takes, as the app makes it: a new
// connection, one request line, one reply line. Runs N exchanges one after another (default
// 1000) and prints the median, the 99th percentile and the worst, with the service's resident
// memory before and after.
//
//   build/bench/daemon/status_bench            # starts its own service (--daemon --dev)
//   build/bench/daemon/status_bench 1000 /var/run/veltrune.sock   # a running service
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/daemon/socket_client.h"
#include "tests/support/daemon_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (n <= 0) n = 1000;
  std::unique_ptr<veltrune::testing::DaemonProcess> own;
  std::string path;
  if (argc > 2) {
    path = argv[2];
  } else {
    auto d = veltrune::testing::DaemonProcess::start();
    if (!d) {
      std::fprintf(stderr, "cannot start the service: %s\n", d.error().text().c_str());
      return 1;
    }
    own = std::move(*d);
    path = own->socket();
  }
  long rssBefore = own ? own->residentKiB() : 0;

  std::vector<double> took;
  took.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    std::string reply =
        veltrune::testing::exchange(path, "{\"cmd\":\"status\",\"ui\":\"hidden\"}\n");
    took.push_back(micros(Clock::now() - start));
    if (reply.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "exchange %d failed: %s\n", i, reply.c_str());
      return 1;
    }
  }
  std::sort(took.begin(), took.end());
  auto at = [&](double q) { return took[static_cast<std::size_t>(q * (took.size() - 1))]; };
  std::printf("status exchanges: %d  median %.0f us  p99 %.0f us  max %.0f us\n", n, at(0.5),
              at(0.99), took.back());
  if (own) {
    std::printf("service resident memory: %ld KiB before, %ld KiB after\n", rssBefore,
                own->residentKiB());
  }
  return 0;
}
