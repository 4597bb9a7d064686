// The service's log: one line per event, prefixed with the local time to the millisecond,
// written whole to every sink (so lines from different threads never interleave).
//
//   LogToStderr();
//   if (auto r = LogTo("/var/log/veltrune/service.log"); !r) ...
//   Logf("connect {}: {}", addr.text(), err);
//
// Formats are fmt's ({} for a value); quoted() and listText() from common/format.h give the
// quoted and list forms.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/format.h"

namespace veltrune {

// Writes one line (time prefix, message, newline) to every sink, in the order they were added.
void logLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Opens path for appending (creating its directory, rotating a file over 1 MiB to path.1)
// and adds it as a sink. Returns the open error; nothing is added then.
Result LogTo(const std::string& path);
// Adds standard error as a sink.
void LogToStderr();

// "2026-03-01 09:05:07.042 ": the 24-character prefix of a line written at the given time.
std::string logTimePrefix(int64_t unixMillis);

// Prints the message and a newline to standard error and exits with status 1 at once.
[[noreturn]] void fatalLine(std::string_view message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  fatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace veltrune
