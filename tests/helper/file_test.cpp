// ReadFile against real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper/file_read.h"

namespace {

namespace fs = std::filesystem;

TEST(ReadFileTest, ContentOrNamedError) {
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char tmpl[] = "/tmp/yv-read-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Larger than one read buffer, with NUL bytes in it.
  std::string big(200 * 1024, 'x');
  big[5] = '\0';
  std::ofstream(dir + "/big", std::ios::binary) << big;
  std::ofstream(dir + "/empty", std::ios::binary);

  // A directory can be opened for reading and fails only at the read, so its error names a
  // different step than the missing file's.
  const struct {
    std::string path;
    std::string content;
    std::string error;
  } cases[] = {
      {dir + "/big", big, ""},
      {dir + "/empty", "", ""},
      {dir + "/missing", "", "open " + dir + "/missing: No such file or directory"},
      {dir, "", "read " + dir + ": Is a directory"},
  };
  for (const auto& c : cases) {
    // Old content must be gone in each case, the failing ones included.
    std::string out = "stale";
    helper::Error err = helper::ReadFile(c.path, &out);
    EXPECT_EQ(err.message(), c.error) << c.path;
    // EXPECT_EQ would print all 200 KiB on a mismatch.
    EXPECT_TRUE(out == c.content) << c.path;
  }
  fs::remove_all(dir);
}

}  // namespace
