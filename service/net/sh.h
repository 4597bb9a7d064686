// Running the system's command-line tools. Every change to the machine's network configuration
// goes through here: the program is started by its absolute path with a fixed argument vector
// (no shell, no quoting), inheriting the environment, and its standard output and standard
// error are captured together. It starts with the default signal mask and dispositions (not
// the caller's, which may block the very signals that stop it), in a process group of its own,
// and is killed with that group when it outlives its time limit.
//
//   auto r = sh("/sbin/route", {"-n", "add", "-host", "203.0.113.10", "192.168.1.1"});
//   if (!r.result) Logf("{}", r.result.error());  // "route -n add -host ...: exit status 1 ..."
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace veltrune {

// How long one tool run may take, on which clock. Route commands run under a lock, so a hung
// tool must not run forever.
struct ToolLimit {
  Duration limit = std::chrono::seconds(30);
  Clock* clock = &realClock();
};

// One finished run of a program.
struct CommandRun {
  std::string output;   // standard output and standard error together, trimmed; also on failure
  std::string failure;  // empty on exit status 0; else "exit status 1", "signal: Killed",
                        // "timed out after 30s" or why the program could not be started
  bool ok() const { return failure.empty(); }
};

// How a wait status reads in a failure: "exit status 1", "signal: Killed".
std::string describeStatus(int status);

// Runs program with args, feeding input (at most 16 KiB) on its standard input; an empty input
// gives the program an empty standard input. Waits for the program to end, or kills it (and
// whatever it started) once the limit has passed.
CommandRun runCommand(const std::string& program, const std::vector<std::string>& args,
                      std::string_view input = {}, const ToolLimit& limit = {});

struct ShOutput {
  std::string output;  // trimmed combined output, also when the command failed
  Result result;       // failure text: "<program base name> <args joined>: <failure> <output>"
};

// Runs program with args (no input) and describes a failure with the whole command line.
ShOutput sh(const std::string& program, const std::vector<std::string>& args);

// How the platform layers run a tool: sh() in production, a recording stand-in in tests.
using CommandRunner =
    std::function<ShOutput(const std::string& program, const std::vector<std::string>& args)>;

}  // namespace veltrune
