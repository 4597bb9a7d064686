// The SHA-256 digest of a file, read in pieces.
#pragma once

#include <string>

namespace veltrune {

// 64 lower-case hex digits, or "" when the file cannot be opened or read.
std::string sha256File(const std::string& path);

}  // namespace veltrune
