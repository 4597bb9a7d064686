// The update manifest from any body: an accepted one holds a version that begins with a digit
// and has no character a file name or command line could misread, a plain file name with the
// package suffix, and a lower-case 64-digit digest; written back as JSON, it reads the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "service/update/manifest.h"
#include "service/update/version_compare.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string suffix = in.ConsumeBool() ? ".pkg" : ".deb";
  const std::string body = in.ConsumeRemainingBytesAsString();

  auto m = veltrune::parseManifest(body, suffix);
  if (!m) return 0;
  FUZZ_CHECK(!m->version.empty() && m->version[0] >= '0' && m->version[0] <= '9', "version");
  FUZZ_CHECK(m->version.find_first_of("/\\ \t\n\"'$;&|") == std::string::npos, "plain version");
  FUZZ_CHECK(m->file.size() > suffix.size() && m->file.ends_with(suffix), "package suffix");
  FUZZ_CHECK(m->file.find_first_of("/\\?#% \n") == std::string::npos && m->file[0] != '.',
             "plain file name");
  FUZZ_CHECK(m->sha256.size() == 64 &&
                 m->sha256.find_first_not_of("0123456789abcdef") == std::string::npos,
             "lower-case digest");
  FUZZ_CHECK(veltrune::compareVersion(m->version, m->version) == 0, "a version equals itself");

  nlohmann::json again = {
      {"version", m->version}, {"file", m->file}, {"sha256", m->sha256}, {"notes", m->notes}};
  auto back = veltrune::parseManifest(again.dump(), suffix);
  FUZZ_CHECK(back && back->version == m->version && back->file == m->file &&
                 back->sha256 == m->sha256 && back->notes == m->notes,
             "reads back");
  return 0;
}
