/*
 * Checks how the device identifier is kept in a file named device-id. A stored value of 32
 * characters, blanks around it aside, is returned and its file left alone; otherwise a new one is
 * made and saved. Loading twice from one directory must therefore agree, and a directory that
 * cannot be made still yields an identifier.
 */
#include "service/net/device_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace veltrune {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// New identifiers are 32 lowercase hex digits, which the kept sample is not, so the two outcomes
// cannot be confused.
bool isNewID(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeviceID, KeepsOnlyAThirtyTwoByteFile) {
  const std::string id32 = "0123456789ABCDEFghijklmnopqrstuv";  // content is not checked
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  } cases[] = {
      {"32 characters and a line feed", id32 + "\n", true},
      {"32 characters among blanks", "  " + id32 + " \n\n", true},
      {"31 characters", id32.substr(1) + "\n", false},
      {"33 characters", id32 + "x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::ofstream(dir.path() / "device-id") << c.content;
    std::string id = loadDeviceID(dir.path());
    if (c.kept) {
      EXPECT_EQ(id, id32);
      EXPECT_EQ(readAll(dir.path() / "device-id"), c.content);
    } else {
      EXPECT_TRUE(isNewID(id)) << id;
      EXPECT_EQ(readAll(dir.path() / "device-id"), id + "\n");
      // The second load must find the replacement acceptable, or the identifier would change at
      // each start.
      EXPECT_EQ(loadDeviceID(dir.path()), id);
    }
  }
}

TEST(DeviceID, CreatesTheDirectoryAndFile) {
  testing::TempDir dir;
  auto dataDir = dir.path() / "Library/Application Support/Veltrune";
  std::string first = loadDeviceID(dataDir);
  EXPECT_TRUE(isNewID(first));
  struct stat st {};
  ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
  // The directory's mode depends on the umask of the process, so the expected value is masked as
  // well.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~testing::currentUmask());
  ASSERT_EQ(::stat((dataDir / "device-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(loadDeviceID(dataDir), first);
  EXPECT_NE(loadDeviceID(dir.path() / "other"), first);
}

TEST(DeviceID, UnwritableDirectoryStillGivesAnIdentifier) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  std::string id = loadDeviceID(dir.path() / "file" / "sub");  // a parent is a plain file
  EXPECT_TRUE(isNewID(id));
}

}  // namespace
}  // namespace veltrune
