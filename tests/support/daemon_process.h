// Runs the background service (veltrune-service --daemon --dev DIR) as a child process for a
// test, in a folder of its own that is removed with the object; the child is killed when the
// object goes, and also if the test process dies.
//
// A test run as root must not let the service touch the machine: the child then gets a network
// namespace of its own (nothing but a loopback that is down) and runs as the unprivileged user
// 65534, so it can change no route, DNS setting or system file, and sends nothing off the box.
//
//   auto d = DaemonProcess::start();
//   ASSERT_TRUE(d) << d.error().text();
//   auto reply = tray::Service::callAt((*d)->socket(), {{"cmd", "status"}});
//   EXPECT_EQ((*d)->stop(), 0);        // SIGTERM, then the exit status
//
// The child gets the test's sanitizer options (ASAN_OPTIONS and the like), so a sanitized build
// of the service halts and reports as the test does; such a report surfaces only in its exit
// status and output, which stopCleanly() checks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace veltrune::testing {

class DaemonProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // further options after --daemon --dev DIR
    bool withDev = true;            // false: no --dev (the root check applies)
    // Called with the folder before the program starts, to leave files there.
    std::function<void(const std::string& dir)> prepare;
  };

  static Expected<std::unique_ptr<DaemonProcess>> start(Options opts);
  static Expected<std::unique_ptr<DaemonProcess>> start();
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the program runs in a network namespace of its own (as the user 65534).
  static bool isolated();
  const std::string& dir() const { return dir_; }
  std::string socket() const { return dir_ + "/veltrune.sock"; }
  // The service's log file, and what it printed on standard output and error.
  std::string log() const;
  std::string output() const;
  bool waitLog(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Sends sig and waits up to limit for the exit status (128 + N after signal N).
  std::optional<int> stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<int> stop() { return stop(15); }
  // Waits up to limit for the program to end by itself.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Whether the program ended and its exit status is known.
  bool ended() const { return status_.has_value(); }
  // Stops the program with SIGTERM, as the system does, and fails unless it exits with 0; the
  // error holds the status and what the program printed (a sanitizer's report of a leak, a
  // race or a bad access ends it with another status).
  Result stopCleanly();

  // From /proc: the number of threads, the resident memory in KiB and the number of open
  // descriptors (0 when gone).
  int threads() const;
  long residentKiB() const;
  int openFiles() const;

 private:
  DaemonProcess(std::string dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  std::string dir_;
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace veltrune::testing
