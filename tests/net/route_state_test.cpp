/*
 * Checks the route state file by writing it to a temporary folder and comparing its bytes,
 * permissions and parsed lines. The writer puts a host line first and then one net line per bypass
 * prefix, and the reader returns them in file order as kind and target. Both work with a
 * neighbouring .tmp file in mind, which must be gone after a successful write.
 */
#include "service/net/route_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

TEST(RouteState, WritesHostThenBypassLinesReplacingTheFile) {
  testing::TempDir dir;
  auto path = dir.path() / "veltrune.routes";
  // The old file has three lines and the new one two, so overwriting without truncating would
  // leave a visible tail.
  std::ofstream(path) << "host 198.51.100.1\nnet 10.0.0.0/8\nnet 10.9.0.0/16\n";
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(
      writeRouteState(path, *IPAddr::parse("203.0.113.10"), {*Prefix::parse("192.168.50.0/24")}));
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "host 203.0.113.10\nnet 192.168.50.0/24\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The old file was 0644, so 0600 shows that its mode is not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto routes = readRouteState(path);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].kind, "host");
  EXPECT_EQ((*routes)[0].target, "203.0.113.10");
  EXPECT_EQ((*routes)[1].kind, "net");
  EXPECT_EQ((*routes)[1].target, "192.168.50.0/24");

  removeRouteState(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A missing file reads as no value, not as an empty list.
  EXPECT_FALSE(readRouteState(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(RouteState, ReadSkipsLinesThatAreNotRoutes) {
  testing::TempDir dir;
  auto path = dir.path() / "veltrune.routes";
  // Blanks around a line are dropped; an empty line, a host without target and the kinds route and
  // hostx are skipped.
  std::ofstream(path)
      << "  net 10.1.0.0/16  \nhost 203.0.113.10\n\nhost\nroute 1.2.3.4\nhostx 1.2.3.4";
  auto routes = readRouteState(path);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].kind + " " + (*routes)[0].target, "net 10.1.0.0/16");
  EXPECT_EQ((*routes)[1].kind + " " + (*routes)[1].target, "host 203.0.113.10");
}

// A temporary file left behind, even one linked to another file, is replaced, never written
// through.
TEST(RouteState, StaleTemporaryFileIsReplacedNotWrittenThrough) {
  testing::TempDir dir;
  auto path = dir.path() / "veltrune.routes";
  auto tmp = dir.path() / "veltrune.routes.tmp";
  auto victim = dir.path() / "victim";
  for (bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "symbolic link" : "hard link");
    std::ofstream(victim) << "keep me\n";
    std::filesystem::remove(tmp);
    if (symlink) {
      std::filesystem::create_symlink(victim, tmp);
    } else {
      std::filesystem::create_hard_link(victim, tmp);
    }
    ASSERT_TRUE(writeRouteState(path, *IPAddr::parse("203.0.113.10"), {}));
    std::ifstream v(victim), in(path);
    std::ostringstream victimText, text;
    victimText << v.rdbuf();
    text << in.rdbuf();
    EXPECT_EQ(victimText.str(), "keep me\n");
    EXPECT_EQ(text.str(), "host 203.0.113.10\n");
    // symlink_status looks at the link itself, so even a dangling link would count as left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
  }
}

TEST(RouteState, WriteFailureIsReported) {
  testing::TempDir dir;
  auto r =
      writeRouteState(dir.path() / "missing" / "veltrune.routes", *IPAddr::parse("1.2.3.4"), {});
  // The missing parent folder is not created; the write fails instead.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("veltrune.routes.tmp"), std::string::npos);
}

}  // namespace
}  // namespace veltrune
