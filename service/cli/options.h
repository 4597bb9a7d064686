// The command line of veltrune-service: the options and their parsed values.
#pragma once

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
};

// The options of this process, as parsed by the entry point.
const Options& options();

}  // namespace veltrune
