// A small network of namespaces for whole-tunnel runs, made by each test for itself and torn
// down with everything in it when the test ends, also when it fails:
//
//   client namespace                          server namespace
//   cli0 192.0.2.2/24  ---- veth ----  srv0 192.0.2.1/24 (the client's gateway), 192.0.2.254
//   default via 192.0.2.1                     lo: 203.0.113.10 (the VPN server), 10.99.0.1,
//                                                 198.51.100.1
//                                             dnsmasq on 192.0.2.1:53 (the physical
//                                                 network's): vpn.test.veltrune -> 203.0.113.10
//                                             dnsmasq on 10.77.0.1:53 (the tunnel's), which
//                                                 answers the same name with 10.99.0.99
//                                             vtpd on 203.0.113.10:443 with the "tun" sink
//                                                 (pool 10.77.0.0/24, gateway 10.77.0.1)
//
// The console and the background service run in the client namespace inside a private mount
// namespace in which the lab's own files stand in for /etc/resolv.conf, /run and /var/lib, so
// they change nothing of the machine's real ones.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrune::e2e {

// A program started in the background, its output (both streams) going to a file. Killed and
// reaped when the object goes, if it still runs.
class Process {
 public:
  Process() = default;
  Process(std::vector<std::string> argv, const std::filesystem::path& output);
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status once the program ends within limit (128 + N for signal N); nullopt else.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class Lab {
 public:
  // Builds the network; check ready() (and skipReason()) before using it.
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ready() const { return error_.empty(); }
  // Why the lab could not be built (a missing kernel feature or tool), in plain words.
  const std::string& whyNot() const { return error_; }

  // Starts vtpd in the server namespace with these options added to the lab's own.
  bool startServer(const std::vector<std::string>& extra = {});
  // Ends vtpd with sig (SIGKILL: a crash, no goodbye) and waits for it.
  void stopServer(int sig = SIGTERM);
  // Runs a program (argv[0] an absolute path), or veltrune-service with args, in the client
  // namespace with the lab's files in place as for the console; returns what it printed.
  std::string clientProgram(const std::vector<std::string>& argv);
  std::string clientService(const std::vector<std::string>& args);
  // Starts the background service (--daemon --dev devDir) in the client namespace with the
  // lab's files in place, as for the console.
  Process startDaemon(const std::filesystem::path& devDir);
  // Starts the console in the client namespace with these options added.
  Process startConsole(const std::vector<std::string>& extra = {},
                       const std::string& password = "secret");

  // Starts a program (argv[0] an absolute path) in the client namespace with the lab's files in
  // place, in the background; with serviceArgs, veltrune-service (a daemon).
  Process clientProcess(const std::vector<std::string>& argv, const std::string& outputName);
  std::vector<std::string> serviceArgs(const std::vector<std::string>& args);
  // Also puts source in place of target (a file) in the client's programs started from now on,
  // e.g. a stand-in for a system tool.
  void bindInClient(const std::filesystem::path& source, const std::string& target);
  // The lab's own folder (removed with the lab), for a test's files.
  const std::filesystem::path& dir() const { return dir_; }

  // Starts a program in the server namespace (a test peer such as iperf3).
  Process serverProcess(const std::vector<std::string>& cmd, const std::string& outputName);
  // Waits until something in the server namespace listens on TCP port.
  bool serverListens(int port);
  // Starts the update host: nginx in the server namespace on the VPN server's address, port
  // 8443 (the client's "vpn.test.veltrune:8443"), with the lab's certificate, serving dir/www;
  // its configuration and logs go in dir. Then wait for serverListens(8443).
  Process startUpdateHost(const std::filesystem::path& dir);

  // Runs a command in a namespace and returns its trimmed output ("" on failure).
  std::string client(const std::vector<std::string>& cmd);
  std::string server(const std::vector<std::string>& cmd);
  bool clientOk(const std::vector<std::string>& cmd);

  // Waits until count lines of the console's log begin with text (after the time prefix).
  bool waitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20),
               int count = 1);
  int countLog(const std::string& text);
  std::string consoleLog();
  // What the last console printed (standard output and error), e.g. a fatal message.
  std::string consoleOutput();
  std::string serverLog();

  // The lab's stand-ins for the client's files.
  std::filesystem::path resolvConf() const { return dir_ / "client-etc" / "resolv.conf"; }
  std::filesystem::path routeState() const { return dir_ / "client-run" / "veltrune.routes"; }
  std::filesystem::path resolvBackup() const {
    return dir_ / "client-lib" / "veltrune" / "resolv.conf.saved";
  }
  std::filesystem::path recordDir() const { return dir_ / "requests"; }
  const std::string& originalResolvConf() const { return originalResolv_; }

 private:
  bool step(const std::vector<std::string>& cmd);
  std::filesystem::path dir_;
  std::string serverNs_, clientNs_;
  std::string originalResolv_;
  std::string error_;
  std::vector<std::string> clientArgv(const std::vector<std::string>& programArgs);
  std::vector<std::pair<std::string, std::string>> clientBinds_;  // source, target
  Process dnsmasq_, tunnelDnsmasq_, vtpd_;
  int consoleRuns_ = 0;
  int daemonRuns_ = 0;
};

// Reads a whole file ("" when missing).
std::string readFile(const std::filesystem::path& p);

// The times (Unix seconds) of the echo replies in the output of ping -D.
std::vector<double> pingReplyTimes(const std::string& pingOutput);
// The longest time between two successive replies: how long a link was down.
double longestGap(const std::vector<double>& times);

}  // namespace veltrune::e2e
