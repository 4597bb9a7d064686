// The text that describes this machine to the server and in the log: "Linux 12; amd64".
#pragma once

#include <string>
#include <string_view>

namespace veltrune {

// VERSION_ID from the text of an os-release file (quotes removed), or empty.
std::string osReleaseVersion(std::string_view osRelease);

// The Go-style name of a kernel machine name: "amd64" for x86_64, "arm64" for aarch64; others
// are kept as the kernel names them.
std::string archName(std::string_view machine);

// "Linux " + the distribution's version, or the kernel release when there is none, then "; "
// and the architecture.
std::string linuxOSDescription(std::string_view osRelease, std::string_view kernelRelease,
                               std::string_view machine);

}  // namespace veltrune
