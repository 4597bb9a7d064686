// Stand-ins for the system tools the macOS layer runs, in a fresh folder: small shell scripts
// named like the real ones that record each call ("route -n add -host 203.0.113.10 ...") and,
// for a call without arguments, its standard input, then do what the test asked (print a fixture,
// fail). By default a tool prints nothing and succeeds. The route state file and the data directory
// live in the same folder.
//
//   StandInTools t;
//   t.behave("route", R"(case "$*" in *" add -host "*) echo "File exists"; exit 1;; esac)");
//   darwinSys sys({}, t.tools());
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/net/darwin/net_darwin.h"
#include "tests/support/temp_dir.h"

namespace veltrune::testing {

// The loopback interface, the one with 127.0.0.1: "lo" on Linux, "lo0" on macOS. Tests use it
// as a "physical" interface that every machine has.
inline std::string loopbackName() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "lo";
  std::string name = "lo";
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == 0x7f000001) {
      name = a->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  return name;
}

class StandInTools {
 public:
  StandInTools() {
    std::filesystem::create_directories(dir_.path() / "inputs");
    for (const char* name : {"ifconfig", "route", "netstat", "scutil", "dscacheutil", "killall"}) {
      behave(name, "");
    }
  }

  // Replaces what tool name does after recording the call; body is shell code that sees the
  // arguments in "$@" and the folder in "$dir".
  void behave(const std::string& name, const std::string& body) {
    auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "dir='" << dir_.path().string() << "'\n"
                        << "{ printf '%s' " << name << "; for a; do printf ' %s' \"$a\"; done; "
                        << "echo; } >> \"$dir/calls.log\"\n"
                        << "if [ $# -eq 0 ]; then\n"
                        << "  count() { if [ -e \"$1\" ]; then echo $#; else echo 0; fi; }\n"
                        << "  cat > \"$dir/inputs/$(count \"$dir\"/inputs/*)\"\n"
                        << "fi\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // Makes netstat print an IPv4 routing table with the given lines under its heading.
  void routingTable(const std::string& lines) {
    behave("netstat",
           "cat <<'TABLE_END'\nRouting tables\n\nInternet:\n"
           "Destination        Gateway            Flags        Netif Expire\n" +
               lines + "\nTABLE_END");
  }

  DarwinTools tools() const {
    DarwinTools t;
    auto p = [&](const char* name) { return (dir_.path() / name).string(); };
    t.ifconfig = p("ifconfig");
    t.route = p("route");
    t.netstat = p("netstat");
    t.scutil = p("scutil");
    t.dscacheutil = p("dscacheutil");
    t.killall = p("killall");
    t.routeState = routeState().string();
    t.dataDir = p("data");
    t.root = true;
    return t;
  }

  std::filesystem::path routeState() const { return dir_.path() / "veltrune.routes"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Every call so far, in order, as "tool arg arg ...".
  std::vector<std::string> calls() const {
    std::ifstream in(dir_.path() / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The standard input of every call without arguments, in order, byte for byte.
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
      std::ifstream in(dir_.path() / "inputs" / std::to_string(i));
      if (!in) return out;
      std::ostringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
  }
  void clearCalls() {
    std::filesystem::remove(dir_.path() / "calls.log");
    std::filesystem::remove_all(dir_.path() / "inputs");
    std::filesystem::create_directories(dir_.path() / "inputs");
  }

 private:
  TempDir dir_;
};

}  // namespace veltrune::testing
