#include "service/daemon/resume_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/json_secret.h"
#include "common/secure_wipe.h"
#include "common/unique_fd.h"
#include "vtp/vtp.h"

namespace veltrune {
namespace {

using nlohmann::json;

// A kept session is four short texts; anything larger is not one.
constexpr std::size_t maxFileSize = 64 * 1024;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Result writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoText("write"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The file's bytes, at most maxFileSize + 1 of them; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(maxFileSize + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (!ok) {
    secureWipe(text);
    return std::nullopt;
  }
  // Shrinking keeps the storage, which the caller wipes whole.
  text.resize(got);
  return text;
}

// A text value, or nullptr for a missing key, null, or another JSON type.
const std::string* textOf(const json& obj, std::string_view key) {
  const json* v = vtp::FindKey(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

KeptSession::~KeptSession() { secureWipe(token); }

Result saveResume(const std::string& updateDir, const std::string& server, const std::string& user,
                  const std::string& token, Clock& clock) {
  nlohmann::ordered_json record = {
      {"server", server}, {"user", user}, {"token", token}, {"ts", clock.wallSeconds()}};
  // Written into storage reserved for the longest result (the writer escapes a byte into six at
  // most), so that it never grows and leaves a copy of the token behind; the library's dump()
  // would grow its own.
  std::string text;
  text.reserve(64 + 6 * (server.size() + user.size() + token.size()));
  nlohmann::detail::serializer<nlohmann::ordered_json>(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ',
      json::error_handler_t::replace)
      .dump(record, false, false, 0);
  secureWipe(record["token"].get_ref<std::string&>());

  std::string path = updateDir + "/" + resumeFileName;
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) {
    secureWipe(text);
    return fail(errnoText("create " + temp));
  }
  Result r = writeAll(fd.get(), text);
  secureWipe(text);
  if (r && ::fchmod(fd.get(), 0600) != 0) r = fail(errnoText("chmod " + temp));
  if (r && ::fsync(fd.get()) != 0) r = fail(errnoText("sync " + temp));
  if (fd.close() != 0 && r) r = fail(errnoText("close " + temp));
  if (r && ::rename(temp.c_str(), path.c_str()) != 0) r = fail(errnoText("rename " + temp));
  if (!r) ::unlink(temp.c_str());
  return r;
}

KeptSession takeResume(const std::string& updateDir, Clock& clock) {
  KeptSession out;
  std::string path = updateDir + "/" + resumeFileName;
  std::optional<std::string> text = readSmallFile(path);
  // Whatever it holds, and also when it could not be read: a session is resumed at most once.
  ::unlink(path.c_str());
  if (!text) return out;

  // The parser reads the text with the token's characters blanked: it keeps copies of what it
  // reads that we cannot wipe.
  JsonSecret takenToken(*text, "token");
  json record = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  secureWipe(*text);
  if (!record.is_object() || !takenToken.valid()) return out;
  const std::string* server = textOf(record, "server");
  const std::string* user = textOf(record, "user");
  // The token the parser saw as blanks, as it was written.
  std::string_view token;
  bool hasToken = false;
  if (textOf(record, "token")) {
    if (auto taken = takenToken.chosen()) {
      token = *taken;
      hasToken = true;
    }
  }
  const json* ts = vtp::FindKey(record, "ts");
  bool tsFits = ts && ts->is_number_integer() &&
                (!ts->is_number_unsigned() ||
                 ts->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
  bool typesFit = server && user && hasToken && tsFits;
  if (typesFit) {
    out.server = *server;
    out.user = *user;
    out.token.assign(token.begin(), token.end());
    out.ts = ts->get<int64_t>();
  }
  for (auto& [key, value] : record.items()) {
    if (value.is_string()) secureWipe(value.get_ref<std::string&>());
  }
  if (!typesFit) return out;

  int64_t now = clock.wallSeconds();
  bool fresh = out.ts <= now && out.ts >= now - resumeLifetimeSeconds;
  out.valid = fresh && !out.server.empty() && !out.user.empty() && !out.token.empty();
  return out;
}

}  // namespace veltrune
