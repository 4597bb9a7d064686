// The update check against a real HTTPS host (nginx on loopback with the test certificates):
// the manifest's rules, the download with its digest check and ".part" file, the HTTP client's
// limits and failures, the clean-up of old packages, and the --check-update mode.
#include "service/update/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/buildinfo.h"
#include "service/net/sh.h"
#include "service/update/manifest.h"
#include "service/update/sha256_file.h"
#include "service/update/version_compare.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/update_host.h"

namespace veltrune {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestCerts;
using testing::UpdateHost;

// Tests put files on a local HTTPS host, run the check against it, then compare the update record,
// the folder, the host's access log and the program's log. The usual order is startHost, publish,
// check: publish writes through host, so the host has to be running first. check updates one
// record, upd, that carries over to the next check in the same test, so a test that plays a fresh
// start resets it by hand while the folder keeps its packages. The version here has to compare
// above build::version, or the expected downloads would not take place.
const std::string newer = "99.1.0";

// Goes straight to OpenSSL instead of through sha256File, so a mistake in that function is not
// mirrored in the expected digests. The result is 64 lower-case hex digits: EVP_Digest sets len to
// 32 for SHA-256, and each byte gives two characters.
std::string sha256Of(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // High half first: a byte 0xa3 gives hex[10] and hex[3], which is "a3". md has to be unsigned,
  // as a negative char would index before the table.
  for (unsigned int i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// Checks nothing, so the tests can build manifests that break the rules. Going through the JSON
// library keeps them well-formed JSON all the same: a backslash or a zero byte in a value is
// escaped, and the parser under test gets to see it.
std::string manifest(const std::string& version, const std::string& file, const std::string& sha,
                     const std::string& notes = "แก้ไขข้อผิดพลาด") {
  return nlohmann::json{{"version", version}, {"file", file}, {"sha256", sha}, {"notes", notes}}
      .dump();
}

// A file that can't be opened reads as an empty string, without an error, so a comparison with
// non-empty content also fails when the file is missing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no fixed order. It lists whatever is in the folder, so a
// leftover ".part" file makes a comparison fail as well.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CompareVersion, OrdersVersionTexts) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Three numeric parts count. Missing ones are zero ("2.1" equals "2.1.0") and a fourth is
  // ignored. Parts compare as numbers, so 10 is above 9 where text order would say otherwise.
  // Reading ends at the first part that isn't a clean number: "1.2x.5" keeps 1 and 2 but loses the
  // 5, and "1..2" stops at the empty part and equals "1.0.0".
  const Case cases[] = {
      {"2.1", "2.1.0", 0},     {"x", "0.0.0", 0},          {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1}, {"1.2.3-beta", "1.2.3", 0}, {"1.2.3.4", "1.2.3", 0},
      {"1.2x.5", "1.2.0", 0},  {"1.0.1", "1.0.0", 1},      {"", "0", 0},
      {"10", "9.99.99", 1},    {"1..2", "1.0.0", 0},       {"0.0.1", "x", 1},
  };
  for (const auto& c : cases) {
    long long r = compareVersion(c.a, c.b);
    // The contract is the sign alone, not the size of the result: (r > 0) - (r < 0) turns 7 into
    // 1, -7 into -1 and leaves 0.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(Manifest, RequirementsRejectTheWholeManifest) {
  const std::string sha(64, 'a');
  struct Case {
    std::string body;
    bool ok;
  };
  // Each refused entry breaks one rule, so that a failure points to it. The second entry, with
  // keys and digest in other letter cases, is parsed again below by its index; keep it in that
  // place. The version with a zero byte is built with an explicit length of 5, since without it
  // the string would end at the zero and be the acceptable "1.0".
  const Case cases[] = {
      {manifest("1.0.1", "Veltrune-1.0.1.deb", sha), true},
      {R"({"VERSION":"1.0.1","File":"a.deb","Sha256":")" + std::string(64, 'A') + R"("})", true},
      {manifest("1.0.1", "Veltrune-1.0.1.deb", std::string(63, 'a')), false},
      {manifest("1.0.1", "Veltrune-1.0.1.deb", std::string(65, 'a')), false},
      {manifest("1.0.1", "Veltrune-1.0.1.deb", std::string(63, 'a') + "g"), false},
      {manifest("1.0.1", "sub/Veltrune-1.0.1.deb", sha), false},
      {manifest("1.0.1", "sub\\Veltrune-1.0.1.deb", sha), false},
      {manifest("1.0.1", "Veltrune-1.0.1.DEB", sha), false},
      {manifest("1.0.1", "Veltrune-1.0.1.pkg", sha), false},
      {manifest("1.0.1", "Veltrune 1.0.1.deb", sha), false},
      {manifest("1.0.1", "Veltrune-1.0.1.deb?x=.deb", sha), false},
      {manifest("", "Veltrune-1.0.1.deb", sha), false},
      {manifest("1.0/1", "Veltrune-1.0.1.deb", sha), false},
      {manifest("../1", "Veltrune-1.0.1.deb", sha), false},
      {manifest(std::string("1.0\0x", 5), "Veltrune-1.0.1.deb", sha), false},
      {R"({"version":"1.0.1","file":"a.deb","sha256":")" + sha + R"(","notes":7})", false},
      {R"({"version":101,"file":"a.deb","sha256":")" + sha + R"("})", false},
      {R"({"file":"a.deb","sha256":")" + sha + R"("})", false},
      {R"(["1.0.1"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(c.body, ".deb");
    EXPECT_EQ(m.has_value(), c.ok) << c.body;
  }
  // Acceptance alone would not show what became of the odd letter cases, so the values are looked
  // at too: the keys were matched whatever their case, and the digest came out in lower case.
  auto m = parseManifest(cases[1].body, ".deb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sha256, std::string(64, 'a'));  // lower case
  EXPECT_EQ(m->file, "a.deb");
  // The suffix comes from the caller: the same ".pkg" name that was refused above for ".deb"
  // passes here. Its letter case still counts.
  EXPECT_TRUE(parseManifest(manifest("1.0.1", "Veltrune-1.0.1.pkg", sha), ".pkg"));
  EXPECT_FALSE(parseManifest(manifest("1.0.1", "Veltrune-1.0.1.PKG", sha), ".pkg"));
}

// Compares whole argument lists and runs nothing, so the tables of both platforms are checked on
// either one. The order of the arguments is part of what is checked.
TEST(InstallerTables, EachPlatformNamesItsManifestPackageAndInstaller) {
  auto mac = darwinInstaller();
  EXPECT_EQ(mac.manifestName, "version-mac.json");
  EXPECT_EQ(mac.packageName("1.0.1"), "Veltrune-1.0.1.pkg");
  EXPECT_EQ(mac.command("/d/Veltrune-1.0.1.pkg", "1.0.1", "/l/update.log"),
            (std::vector<std::string>{"/usr/sbin/installer", "-pkg", "/d/Veltrune-1.0.1.pkg",
                                      "-target", "/"}));

  auto plain = linuxInstaller(false);
  EXPECT_EQ(plain.manifestName, "version-linux.json");
  EXPECT_EQ(plain.packageName("1.0.1"), "Veltrune-1.0.1.deb");
  EXPECT_EQ(plain.command("/d/Veltrune-1.0.1.deb", "1.0.1", "/l/update.log"),
            (std::vector<std::string>{"/usr/bin/dpkg", "-i", "/d/Veltrune-1.0.1.deb"}));

  // Here the version and the log path, which the other two commands leave out, are put to use: the
  // version names the unit, and the log path is given twice, for standard output and for standard
  // error.
  auto systemd = linuxInstaller(true);
  EXPECT_EQ(systemd.command("/d/Veltrune-1.0.1.deb", "1.0.1", "/var/log/veltrune/update.log"),
            (std::vector<std::string>{
                "/usr/bin/systemd-run", "--unit=veltrune-update-1.0.1", "--collect", "--wait",
                "--quiet", "--property=StandardOutput=append:/var/log/veltrune/update.log",
                "--property=StandardError=append:/var/log/veltrune/update.log", "/usr/bin/dpkg",
                "-i", "/d/Veltrune-1.0.1.deb"}));
}

// GoogleTest builds a new fixture for each test, so the folder and the update record start empty
// every time. The host is not started here, because tests need different certificates and extra
// locations.
class UpdateHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = TestCerts::get();
    // A fatal failure in SetUp keeps the test body from running, and certs must hold a value
    // before it is dereferenced below.
    ASSERT_TRUE(certs) << certs.error().text();
    certs->trustTestCA();
    client = updateClient();
  }

  void startHost(UpdateHost::Options opts = {}) {
    auto h = UpdateHost::start(std::move(opts));
    if (!h && h.error().text().find("not installed") != std::string::npos) {
      GTEST_SKIP() << h.error().text();
    }
    ASSERT_TRUE(h) << h.error().text();
    host = std::move(*h);
  }

  // Publishes a package of version with its manifest; returns the package's content.
  std::string publish(const std::string& version, const std::string& shaOverride = "") {
    // The version is part of the content, so packages of two versions have different digests and
    // can't be taken for each other.
    std::string pkg = "package " + version + std::string(100000, 'p');
    std::string file = table.packageName(version);
    host->put("download/" + file, pkg);
    // With no override the manifest carries the package's true digest. An override of 64 hex
    // digits still passes the manifest's rules, so the failure comes later, when the downloaded
    // package is compared.
    host->put("download/" + table.manifestName,
              manifest(version, file, shaOverride.empty() ? sha256Of(pkg) : shaOverride));
    return pkg;
  }

  // Both reads and changes upd: a package made ready by one call is still recorded at the next.
  // The error text is left in upd.Error, which the assertions print.
  Result check() {
    return checkForUpdate(client, host->baseUrl(), dir.path().string(), upd, table);
  }

  // Taken from the platform the test runs on, so package and manifest names are built from this
  // table rather than written out.
  InstallerTable table = platformInstaller();
  HttpClient client;
  std::unique_ptr<UpdateHost> host;
  TempDir dir;
  UpdateState upd;
};

TEST_F(UpdateHostTest, NewerVersionIsDownloadedVerifiedAndReady) {
  startHost();
  std::string pkg = publish(newer);
  LogCapture log;
  ASSERT_TRUE(check()) << upd.Error;

  const fs::path path = dir.path() / table.packageName(newer);
  EXPECT_TRUE(upd.Ready);
  EXPECT_EQ(upd.Latest, newer);
  EXPECT_EQ(upd.Version, newer);
  EXPECT_EQ(upd.Notes, "แก้ไขข้อผิดพลาด");
  EXPECT_EQ(upd.file, path.string());
  EXPECT_EQ(upd.sha, sha256Of(pkg));
  EXPECT_EQ(upd.Error, "");
  EXPECT_EQ(readFile(path), pkg);
  // Exactly one entry: the download ended under its final name and its ".part" file is gone.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{table.packageName(newer)});
  // Mode 0600: the owner may read and write, and group and others get nothing.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(log.has("update " + newer + " downloaded and verified"));

  // Every request names the program and asks past caches.
  auto lines = host->accessLog();
  // Fatal, since both lines are indexed next. Two requests also show that the package was fetched
  // once, after the manifest.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET /download/" + table.manifestName + " 200 ua=Veltrune/" + build::version +
                          " cc=no-cache");
  EXPECT_THAT(lines[1],
              StartsWith("GET /download/" + table.packageName(newer) + " 200 ua=Veltrune/"));

  // A newer manifest later names the running version: nothing is ready any more.
  host->put("download/" + table.manifestName, manifest(build::version, "x.deb", sha256Of("")));
  // No x.deb was put on the host, yet the check succeeds: a version equal to the running one ends
  // the check before any download. The package that was ready is withdrawn, while Latest follows
  // the manifest.
  ASSERT_TRUE(check());
  EXPECT_FALSE(upd.Ready);
  EXPECT_EQ(upd.Version, "");
  EXPECT_EQ(upd.Latest, build::version);
}

TEST_F(UpdateHostTest, SameOrOlderVersionIsLatestButNotDownloaded) {
  startHost();
  // Both packages really are published, so an unwanted download would succeed and show up in the
  // request count and in the folder.
  for (const std::string& v : {std::string(build::version), std::string("0.9.0")}) {
    publish(v);
    upd = UpdateState{};
    // Set beforehand to show that a successful check clears the error of an earlier one.
    upd.Error = "old error";
    ASSERT_TRUE(check()) << upd.Error;
    EXPECT_EQ(upd.Latest, v);
    EXPECT_FALSE(upd.Ready);
    EXPECT_EQ(upd.Version, "");
    EXPECT_EQ(upd.Error, "");
  }
  EXPECT_EQ(host->requests("GET /download/Veltrune-"), 0);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(UpdateHostTest, RejectedManifestsAndFailedRequestsSetTheError) {
  startHost({.address = "127.0.0.1",
             .cert = "server",
             .extra = "location = /download/moved.json { return 302 https://$host/x; }"});
  const std::string pkgSha = sha256Of("p");
  const std::string upper = table.packageSuffix == ".deb" ? ".DEB" : ".PKG";
  struct Case {
    std::string name;
    std::string body;  // empty: no manifest on the host
    std::string error;
  };
  const std::string bad = "bad " + table.manifestName;
  // Apart from the fault in its name, each manifest here is acceptable. In the oversized one the
  // notes alone are 16400 bytes, past the 16384 limit, so size is the one reason to refuse it.
  const Case cases[] = {
      {"63-digit digest", manifest(newer, "a" + table.packageSuffix, pkgSha.substr(1)), bad},
      {"file with a slash", manifest(newer, "d/a" + table.packageSuffix, pkgSha), bad},
      {"upper-case suffix", manifest(newer, "a" + upper, pkgSha), bad},
      {"not JSON", "<html>", bad},
      {"over 16384 bytes",
       manifest(newer, "a" + table.packageSuffix, pkgSha, std::string(16400, 'n')),
       "check: too large"},
      {"missing", "", "check: HTTP 404"},
  };
  for (const auto& c : cases) {
    // Without this the "missing" case would be served the manifest of the case before it. Removing
    // a file that isn't there is not an error.
    fs::remove(host->root() / "download" / table.manifestName);
    if (!c.body.empty()) host->put("download/" + table.manifestName, c.body);
    upd = UpdateState{};
    upd.Latest = "1.0.0";
    Result r = check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(upd.Error, c.error) << c.name;
    EXPECT_EQ(upd.Latest, "1.0.0") << c.name;  // only a valid manifest changes it
  }

  // A redirect is handed back as it is, not followed.
  InstallerTable moved = table;
  moved.manifestName = "moved.json";
  Result r = checkForUpdate(client, host->baseUrl(), dir.path().string(), upd, moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(upd.Error, "check: HTTP 302");
  EXPECT_EQ(host->requests("GET /x"), 0);

  // The other platform's table reads its own manifest and reports it by name.
  host->put("download/version-mac.json", manifest(newer, "a.PKG", pkgSha));
  // ".PKG" fails the case-sensitive suffix rule of the table passed in, and the error names that
  // table's manifest instead of the fixture's.
  EXPECT_FALSE(
      checkForUpdate(client, host->baseUrl(), dir.path().string(), upd, darwinInstaller()));
  EXPECT_EQ(upd.Error, "bad version-mac.json");
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(UpdateHostTest, WrongDigestLeavesNothingAndKeepsTheReadyPackage) {
  startHost();
  publish(newer);
  ASSERT_TRUE(check()) << upd.Error;
  const UpdateState before = upd;

  const std::string later = "99.2.0";
  publish(later, std::string(64, '0'));
  Result r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(upd.Error, "download: SHA-256 mismatch");
  // Latest moves on as soon as the manifest is accepted, before the download. After a failed
  // download it can therefore be ahead of Version and file, which still describe the package that
  // is ready.
  EXPECT_EQ(upd.Latest, later);
  EXPECT_TRUE(upd.Ready);  // the earlier package stays ready
  EXPECT_EQ(upd.Version, before.Version);
  EXPECT_EQ(upd.file, before.file);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{table.packageName(newer)});

  // A package missing on the host fails the download alike.
  fs::remove(host->root() / "download" / table.packageName(later));
  host->put("download/" + table.manifestName,
            manifest(later, table.packageName(later), std::string(64, '0')));
  ASSERT_FALSE(check());
  EXPECT_EQ(upd.Error, "download: HTTP 404");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{table.packageName(newer)});
}

TEST_F(UpdateHostTest, UntrustedCertificateFailsTheCheck) {
  startHost();
  publish(newer);
  auto certs = TestCerts::get();
  client.caFile = certs->certFile("wrongname");  // a leaf that signed nothing: nothing trusted
  ASSERT_FALSE(check());
  EXPECT_THAT(upd.Error, StartsWith("check: "));
  EXPECT_THAT(upd.Error, HasSubstr("certificate"));
  EXPECT_FALSE(upd.Ready);

  client = updateClient();  // the test CA again, but a certificate for another name
  // The first host is stopped before another starts with the second certificate. What was
  // published went to the old host, so the package is published again on the new one.
  host.reset();
  startHost({.address = "127.0.0.1", .cert = "wrongname", .extra = ""});
  publish(newer);
  ASSERT_FALSE(check());
  EXPECT_THAT(upd.Error, StartsWith("check: "));
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(UpdateHostTest, BodiesAreBoundedAndCheckedForLength) {
  // /chunked/ is sent without a length (the substitution filter drops it), so only the
  // count while reading can stop it; /slow/ is sent slowly, so the test can cut it short.
  startHost({.address = "127.0.0.1",
             .cert = "server",
             .extra = "location /chunked/ { sub_filter 'zz' 'zz'; sub_filter_types *; }\n"
                      "location /slow/ { limit_rate 64k; }"});
  host->put("chunked/big", std::string(5000, 'b'));
  host->put("slow/file", std::string(4 << 20, 's'));

  struct Case {
    std::string path;
    uint64_t limit;
    std::string error;  // "" for success
  };
  // The limit is inclusive: 5000 bytes pass at 5000 and fail at 4999.
  const Case cases[] = {
      {"/chunked/big", 5000, ""},
      {"/chunked/big", 4999, "too large"},
      {"/slow/file", 4 << 20, ""},
      {"/slow/file", 1000, "too large"},  // declared length, refused before the body
  };
  for (const auto& c : cases) {
    if (c.path == "/slow/file" && c.error.empty()) continue;  // would take a minute
    std::string body;
    Result r = httpGet(client, host->baseUrl() + c.path, memorySink(body), c.limit);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.path << " " << c.limit;
    if (c.error.empty()) {
      EXPECT_EQ(body.size(), 5000u);
    }
    // Holds for the refused transfers too: the sink is not handed more than the limit, even when
    // the excess shows up while reading.
    EXPECT_LE(body.size(), c.limit) << c.path;
  }

  // The file shrinks on the host while it is being sent: the answer ends short of its
  // declared length.
  uint64_t got = 0;
  const fs::path file = host->root() / "slow" / "file";
  Result r = httpGet(
      client, host->baseUrl() + "/slow/file",
      [&](std::span<const char> piece) -> Result {
        // Cuts the file once, on the first piece. The resize acts on the very file the host has
        // open; deleting or replacing it would leave the old content readable to the host. At 64k
        // a second most of the 4 MiB is still unsent by then. The limit of 8 MiB lies above the
        // declared length, so it can't be what ends the transfer.
        if (got == 0) fs::resize_file(file, 1000);
        got += piece.size();
        return {};
      },
      8 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "incomplete download");
  EXPECT_LT(got, 4u << 20);

  // A sink's failure ends the transfer with that failure.
  r = httpGet(
      client, host->baseUrl() + "/chunked/big",
      [](std::span<const char>) -> Result { return fail("disk full"); }, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");

  // Only https is spoken.
  std::string sink;
  r = httpGet(client, "http://" + host->hostPort() + "/chunked/big", memorySink(sink), 1 << 20);
  EXPECT_FALSE(r);
}

TEST_F(UpdateHostTest, VerifiedPackageFromAnEarlierRunIsNotDownloadedAgain) {
  startHost();
  publish(newer);
  ASSERT_TRUE(check()) << upd.Error;

  // As after a restart: an empty record, the package still in the folder.
  upd = UpdateState{};
  // Created after the first check, so the "downloaded and verified" line of that check is not in
  // it and the expectation below speaks for the second check alone.
  LogCapture log;
  ASSERT_TRUE(check()) << upd.Error;
  EXPECT_TRUE(upd.Ready);
  EXPECT_EQ(upd.Version, newer);
  // The host's counts run over the whole test: two manifest requests for two checks, but a single
  // package request, from the first.
  EXPECT_EQ(host->requests("GET /download/" + table.manifestName), 2);
  EXPECT_EQ(host->requests("GET /download/Veltrune-"), 1);
  EXPECT_FALSE(log.has("update " + newer + " downloaded and verified"));

  // A package altered on disk is fetched again.
  std::ofstream(dir.path() / table.packageName(newer), std::ios::app) << "x";
  upd = UpdateState{};
  ASSERT_TRUE(check()) << upd.Error;
  // One download from the first check and one from this one. The record was emptied before, so the
  // file's digest is what gave the change away.
  EXPECT_EQ(host->requests("GET /download/Veltrune-"), 2);
  EXPECT_EQ(sha256File(upd.file), upd.sha);
}

TEST(CleanUpdateDir, RemovesPartialAndNotNewerPackages) {
  TempDir dir;
  const InstallerTable table = platformInstaller();
  const std::string s = table.packageSuffix;
  // Maps a name to whether it must survive. Prefix, suffix and version decide together:
  // "other-0.1" is old but has another prefix and stays, while a ".part" file goes even though its
  // version is newer.
  const std::map<std::string, bool> kept = {
      {"Veltrune-" + std::string(build::version) + s, false},
      {"Veltrune-0.9.9" + s, false},
      {"Veltrune-" + newer + s + ".part", false},
      {"Veltrune-x" + s, false},  // no version counts as 0.0.0
      {"Veltrune-" + newer + s, true},
      {"resume.json", true},
      {"other-0.1" + s, true},
  };
  for (const auto& [name, keep] : kept) std::ofstream(dir.path() / name) << name;
  LogCapture log;
  cleanUpdateDir(dir.path().string(), table);
  for (const auto& [name, keep] : kept) {
    EXPECT_EQ(fs::exists(dir.path() / name), keep) << name;
    // A removal is logged by name, and a file that stays must not be reported as removed.
    EXPECT_EQ(log.has("removed old update " + name), !keep && name.starts_with("Veltrune-"))
        << name;
  }
}

// The command-line mode, run as the program.
TEST_F(UpdateHostTest, CheckUpdateModePrintsOneLine) {
  startHost();
  std::string pkg = publish(newer);
  const std::string program = VELTRUNE_SERVICE_PATH;
  const fs::path path = dir.path() / table.packageName(newer);

  CommandRun run =
      runCommand(program, {"--check-update", dir.path().string(), "--server", host->hostPort()});
  EXPECT_TRUE(run.ok()) << run.output;
  // The output is trimmed: the line is last, after the log on standard error.
  EXPECT_THAT(run.output, ::testing::EndsWith("\nserver=" + host->hostPort() +
                                              " current=" + build::version + " latest=" + newer +
                                              " ready=true file=" + path.string() + " error="));
  EXPECT_THAT(run.output, HasSubstr("update " + newer + " downloaded and verified"));
  EXPECT_EQ(readFile(path), pkg);

  // The package from the first run stays in the folder, and just the manifest is gone.
  fs::remove(host->root() / "download" / table.manifestName);
  run = runCommand(program, {"--check-update", dir.path().string(), "--server", host->hostPort()});
  EXPECT_EQ(run.failure, "exit status 1");
  // Compares the whole output, so this run may not print anything besides the line. The new
  // process starts with an empty record and needs a valid manifest to fill it, so the package
  // still in the folder is not reported as ready.
  EXPECT_EQ(run.output, "server=" + host->hostPort() + " current=" + build::version +
                            " latest= ready=false file= error=check: HTTP 404");
}

}  // namespace
}  // namespace veltrune
