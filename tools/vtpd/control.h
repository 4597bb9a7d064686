// The control channel: one command per line, one JSON answer per line.
//
// A command is a JSON object ({"cmd":"bye","reconnect":true}) or words: the command name and
// KEY=VALUE pairs (bye reconnect=true message=ปิดปรับปรุง). In the word form, integers, true,
// false and null are typed unless the key always holds text (hex, message, reason, ...); a
// value cannot contain blanks there. Commands for a session go to the newest established
// session unless "id" names another. Every answer has "ok"; a failed one has "error".
//
// Threads: handle() may run on several control threads at once (standard input, each socket
// client); it only calls thread-safe methods of Server and Session.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"

namespace vtpd {

class Server;

class Control {
 public:
  // quit is called for the "quit" command.
  Control(Server& server, std::function<void()> quit);

  nlohmann::json handle(const nlohmann::json& req);
  // Parses one line, runs it and returns the answer as one line of JSON (without the newline).
  std::string handleLine(std::string_view line);

  // Ends the waiting commands (wait-*) now and those to come at once, with "stopping": the
  // program is ending and the threads that run them are about to be joined.
  void stop();

  // The list of commands with a line of help each, for "help" and the README.
  static const char* helpText();

 private:
  nlohmann::json sessionCommand(const std::string& cmd, const nlohmann::json& req);
  nlohmann::json wait(const std::string& cmd, const nlohmann::json& req);
  nlohmann::json policyCommand(const std::string& cmd, const nlohmann::json& req);

  Server& server_;
  std::function<void()> quit_;
  veltrune::OneShot stopping_;
};

// Parses a command line in either form; an error for text that is neither.
veltrune::Expected<nlohmann::json> parseCommandLine(std::string_view line);

}  // namespace vtpd
