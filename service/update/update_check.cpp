/*
 * Fetches the manifest, compares its version with this program's and brings a newer package into
 * the folder. The bytes go to a ".part" file, which is hashed and renamed only when the digest
 * matches, so an interrupted download never carries the final name. The clean-up relies on the
 * same naming to tell partial files from finished ones.
 */
#include "service/update/update_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/buildinfo.h"
#include "common/unique_fd.h"
#include "service/log/log.h"
#include "service/update/manifest.h"
#include "service/update/sha256_file.h"
#include "service/update/version_compare.h"

namespace veltrune {
namespace {

// Reads errno, so it must be called right after the call that failed, before an unlink or close
// can change it.
std::unexpected<Error> sysError(const char* op, const std::string& path) {
  return fail(std::string(op) + " " + path + ": " + std::strerror(errno));
}

// Downloads url into part (created anew, 0600, never through a link) and checks its digest.
Result download(const HttpClient& client, const std::string& url, const std::string& part,
                const std::string& sha) {
  ::unlink(part.c_str());
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sysError("open", part);
  HttpSink toFile = [&fd, &part](std::span<const char> piece) -> Result {
    // write() may take fewer bytes than offered, so the loop goes on with the rest of the piece.
    while (!piece.empty()) {
      ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("write", part);
      piece = piece.subspan(static_cast<size_t>(n));
    }
    return {};
  };
  Result got = httpGet(client, url, toFile, packageLimit);
  // The file is closed before it is hashed. A close error counts only if the transfer succeeded;
  // otherwise the earlier error is the one reported.
  if (fd.close() != 0 && got) return sysError("close", part);
  if (!got) return got;
  // Hashes what can be read back from the file, not the bytes as they arrived.
  if (sha256File(part) != sha) return fail("SHA-256 mismatch");
  return {};
}

}  // namespace

Result checkForUpdate(const HttpClient& client, const std::string& baseUrl, const std::string& dir,
                      UpdateState& upd, const InstallerTable& table) {
  std::string body;
  if (Result r = httpGet(client, baseUrl + "/download/" + table.manifestName, memorySink(body),
                         manifestLimit);
      !r) {
    upd.Error = "check: " + r.error().text();
    return fail(upd.Error);
  }
  auto m = parseManifest(body, table.packageSuffix);
  if (!m) {
    upd.Error = "bad " + table.manifestName;
    return fail(upd.Error);
  }
  upd.Error.clear();
  upd.Latest = m->version;
  // file and sha keep their old values here; Ready tells whether they count.
  if (compareVersion(m->version, build::version) <= 0) {
    upd.Ready = false;
    upd.Version.clear();
    upd.Notes.clear();
    return {};
  }

  const std::string path = (std::filesystem::path(dir) / table.packageName(m->version)).string();
  // A package left by an earlier check is used again if its digest still matches.
  if (sha256File(path) != m->sha256) {
    const std::string part = path + ".part";
    Result r = download(client, baseUrl + "/download/" + m->file, part, m->sha256);
    if (r && std::rename(part.c_str(), path.c_str()) != 0) r = sysError("rename", part);
    if (!r) {
      ::unlink(part.c_str());
      upd.Error = "download: " + r.error().text();
      return fail(upd.Error);
    }
    Logf("update {} downloaded and verified", m->version);
  }
  upd.Version = m->version;
  upd.Notes = m->notes;
  upd.sha = m->sha256;
  upd.file = path;
  upd.Ready = true;
  return {};
}

void cleanUpdateDir(const std::string& dir, const InstallerTable& table) {
  std::vector<std::string> names;  // listed first: deleting while listing may skip entries
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    if (!name.starts_with("Veltrune-")) continue;
    std::string version = name.substr(std::strlen("Veltrune-"));
    // "Veltrune-1.3.0" followed by the package suffix leaves "1.3.0".
    if (version.ends_with(table.packageSuffix)) {
      version.resize(version.size() - table.packageSuffix.size());
    }
    // In program version 1.2.0 a finished 1.3.0 package stays, while 1.2.0 and any ".part" go.
    if (!name.ends_with(".part") && compareVersion(version, build::version) > 0) continue;
    std::error_code rmErr;
    if (std::filesystem::remove(std::filesystem::path(dir) / name, rmErr))
      Logf("removed old update {}", name);
  }
}

}  // namespace veltrune
