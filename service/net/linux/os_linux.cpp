/*
 * Builds the system description from text the caller supplies; nothing here reads a file or asks
 * the kernel. linuxOSDescription takes the version from osReleaseVersion, falls back to the kernel
 * release when that is empty, and adds the result of archName.
 */
#include "service/net/linux/os_linux.h"

#include "common/netaddr.h"

namespace veltrune {

std::string osReleaseVersion(std::string_view osRelease) {
  constexpr std::string_view key = "VERSION_ID=";
  while (!osRelease.empty()) {
    auto nl = osRelease.find('\n');
    std::string_view line = trimSpace(osRelease.substr(0, nl));
    osRelease = nl == std::string_view::npos ? std::string_view{} : osRelease.substr(nl + 1);
    if (!line.starts_with(key)) continue;
    std::string_view value = trimSpace(line.substr(key.size()));
    // The size check comes first: front() needs a non-empty value, and a lone quote would
    // otherwise count as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first VERSION_ID line decides, even when its value is empty.
    return std::string(value);
  }
  return {};
}

std::string archName(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

std::string linuxOSDescription(std::string_view osRelease, std::string_view kernelRelease,
                               std::string_view machine) {
  std::string version = osReleaseVersion(osRelease);
  if (version.empty()) version = kernelRelease;
  return "Linux " + version + "; " + archName(machine);
}

}  // namespace veltrune
