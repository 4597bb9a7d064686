/*
 * Keeps a 32-character device identifier in a file under the data directory: loadDeviceID returns
 * the stored one, or makes a new one from random bytes and tries to save it. Saving is best
 * effort, so the caller gets an identifier even when the file cannot be written, but the next load
 * then makes a different one. Nothing here locks, so callers must keep two first loads from
 * running at once.
 */
#include "service/net/device_id.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "common/netaddr.h"
#include "common/unique_fd.h"

namespace veltrune {
namespace {

constexpr std::size_t idLength = 32;

std::string newDeviceID() {
  std::array<unsigned char, idLength / 2> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The secure source is out of order; an identifier is still needed to connect.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: 0xa7 becomes "a7", so 16 bytes give 32 characters.
    id += hex[b >> 4];
    id += hex[b & 0xf];
  }
  return id;
}

// Creates dir and its missing parents with mode 0755 (less the umask); existing ones are kept.
bool makeDirs(const std::filesystem::path& dir) {
  // Grows by one part per step: "a/b" tries "a", then "a/b".
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void storeDeviceID(const std::filesystem::path& dataDir, const std::string& id) {
  if (!makeDirs(dataDir)) return;
  auto file = dataDir / "device-id";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return;
  ::fchmod(fd.get(), 0644);
  std::string line = id + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd.get(), line.data(), line.size());
}

}  // namespace

std::string loadDeviceID(const std::filesystem::path& dataDir) {
  std::ifstream in(dataDir / "device-id", std::ios::binary);
  if (in) {
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    auto trimmed = trimSpace(text);
    // Only the length is checked; a shorter or longer text counts as no identifier and is
    // replaced.
    if (trimmed.size() == idLength) return std::string(trimmed);
  }
  std::string id = newDeviceID();
  storeDeviceID(dataDir, id);
  return id;
}

}  // namespace veltrune
