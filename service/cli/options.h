// The command line of veltrune-service: the options and their parsed values.
#pragma once

#include <span>
#include <string>

#include "common/buildinfo.h"
#include "common/clock.h"

namespace veltrune {

struct Options {
  bool daemon = false;
  std::string dev;          // --dev: with --daemon, keep socket, data and log in this directory
  std::string checkUpdate;  // --check-update: download directory
  bool console = false;
  bool probe = false;
  bool version = false;
  bool resolve = false;
  std::string server = build::defaultServer;
  std::string user;
  std::string passFile;
  std::string routes;
  std::string bypass;
  Duration forDuration{0};  // --for; 0: no limit
  std::string log;

  bool operator==(const Options&) const = default;
};

// What the command line asks for: options to run with, the usage listing, or nothing
// because it is wrong (error holds one line saying why).
struct ParsedOptions {
  enum Outcome { Run, Help, Bad };
  Outcome outcome = Run;
  Options options;
  std::string error;
};

// Parses the arguments after the program name. Every option takes one or two dashes and its
// value as "--name value" or "--name=value"; a boolean is switched on by its bare name (or
// "=true"). Parsing stops at the first argument that is not an option, or after a lone "--";
// the rest is ignored.
ParsedOptions parseOptions(std::span<const std::string> args);

// Every option with its help text and default, for standard error or output.
std::string usage();

// The options of this process, as parsed by the entry point.
const Options& options();
// Called once by the entry point, before any mode runs.
void setOptions(Options opts);

}  // namespace veltrune
