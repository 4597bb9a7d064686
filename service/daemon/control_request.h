// One control-socket request, read from its JSON line. Every key is optional and every value a
// string; keys match without regard to letter case (the exact key first), unknown keys are
// ignored, and the literal null is a request with every field empty.
//
//   auto req = parseControlRequest(line);   // nullopt: a bad request
//   if (req && req->cmd == "status") ...
//   // the password is wiped when req goes
#pragma once

#include <optional>
#include <span>
#include <string>

namespace veltrune {

struct ControlRequest {
  std::string cmd;
  std::string ui;
  std::string server;
  std::string user;
  std::string password;

  ControlRequest() = default;
  ControlRequest(const ControlRequest&) = delete;
  ControlRequest& operator=(const ControlRequest&) = delete;
  ControlRequest(ControlRequest&&) = default;
  ControlRequest& operator=(ControlRequest&&) = default;
  // Overwrites the password with zeros.
  ~ControlRequest();
};

// The request in line (one JSON value, a trailing line feed allowed), or nullopt when it is not
// valid JSON (an empty line included), is neither an object nor null, or gives one of the five
// keys a value that is neither a string nor null. The parser never sees the password (it reads
// a copy of the line with the password blanked, see JsonSecret), every copy it makes of another
// text value is overwritten with zeros before it is released, and the caller wipes line itself.
std::optional<ControlRequest> parseControlRequest(std::span<const char> line);

}  // namespace veltrune
