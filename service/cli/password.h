// How the test modes (probe, console) get the password: from --pass-file, or asked on the
// controlling terminal with echo switched off.
#pragma once

#include <string>

#include "service/cli/options.h"

namespace veltrune {

// The password of --pass-file (its content without trailing CR and LF), or a line typed on
// /dev/tty. Ends the process with fatal when the file cannot be read or there is no terminal.
// Every buffer that held the password on the way is wiped; the caller wipes the result.
std::string password(const Options& opts);

// Removes text's trailing carriage returns and line feeds, in place (no copy of a password
// is made); other blanks are kept.
void stripLineEnds(std::string& text);

}  // namespace veltrune
