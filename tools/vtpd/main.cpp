// vtpd, the reference server of the tunnel protocol, for tests and demos.
//
// Threads: the main thread parses the options, starts the server and then only waits for
// SIGTERM, SIGINT or the "quit" command; the server's accept thread and one thread per session
// (server.h, session.h); a thread that reads control commands from standard input and answers on
// standard output (stdoutMu orders those lines); the control socket's threads (control_socket.h).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/log/log.h"
#include "tools/vtpd/control.h"
#include "tools/vtpd/control_socket.h"
#include "tools/vtpd/options.h"
#include "tools/vtpd/server.h"

namespace {

std::mutex stdoutMu;

void printLine(const std::string& line) {
  std::lock_guard lock(stdoutMu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void writePortFile(const std::string& path, uint16_t port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << port << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) veltrune::fatal("--port-file {}: {}", path, ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = vtpd::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "vtpd: %s\n\n%s", parsed.error().text().c_str(), vtpd::usage().c_str());
    return 2;
  }
  if (parsed->help) {
    std::fputs(vtpd::usage().c_str(), stdout);
    std::fputs("\nControl commands (standard input or --control-socket, one per line):\n", stdout);
    std::fputs(vtpd::Control::helpText(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  auto& opts = parsed->options;
  if (opts.logFile.empty()) {
    veltrune::LogToStderr();
  } else if (auto r = veltrune::LogTo(opts.logFile); !r) {
    veltrune::fatal("vtpd: --log {}: {}", opts.logFile, r.error());
  }

  // Every thread inherits this mask, so only sigwait below sees the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = vtpd::Server::create(opts);
  if (!server) veltrune::fatal("vtpd: {}", server.error());
  (*server)->start();
  veltrune::Logf("vtpd listening on {}:{}", (*server)->address(), (*server)->port());
  if (!opts.portFile.empty()) writePortFile(opts.portFile, (*server)->port());
  printLine(fmt::format("listening on {}:{}", (*server)->address(), (*server)->port()));

  vtpd::Control control(**server, [] { kill(getpid(), SIGTERM); });
  std::unique_ptr<vtpd::ControlSocket> controlSocket;
  if (!opts.controlSocket.empty()) {
    auto cs = vtpd::ControlSocket::listen(
        opts.controlSocket, [&control](std::string_view line) { return control.handleLine(line); });
    if (!cs) veltrune::fatal("vtpd: {}", cs.error());
    controlSocket = std::move(*cs);
  }
  // Detached: it may be blocked reading standard input when the program ends.
  std::thread([&control] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \r") == std::string::npos) continue;
      printLine(control.handleLine(line));
    }
  }).detach();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  veltrune::Logf("vtpd stopping");
  // Commands end before the socket joins the threads that run them: waits on their own, those
  // waiting for a session's answer when the sessions end.
  control.stop();
  (*server)->stop();
  controlSocket.reset();
  std::fflush(nullptr);
  std::_Exit(0);
}
