/*
 * Exercises the file helpers in a temporary folder with the umask fixed at 022, checking contents,
 * modes, error texts, and that a concurrent reader never sees an atomic replace half written.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/tempdir.h"

namespace tolvo::base {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks off the file type bits, leaving the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

// Keeps the umask out of the modes the tests expect.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  testing::TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FsTest, ReadFileErrors) {
  const std::string missing = dir_.str() + "/missing";
  auto r = readFile(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().notFound());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");

  r = readFile(dir_.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir_.str() + ": is a directory");
}

TEST_F(FsTest, WriteFileRoundTripsAndTruncates) {
  const std::string path = dir_.str() + "/data";
  std::string big(300000, '\0');
  // 300000 bytes span several 65536-byte reads and include zero bytes, so the read loop and
  // embedded NULs are both exercised.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(writeFile(path, big, 0600));
  EXPECT_EQ(readFile(path).value_or("?"), big);
  EXPECT_EQ(modeOf(path), 0600u);

  // Rewriting truncates, and the mode of an existing file stays.
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(writeFile(path, "short", 0600));
  EXPECT_EQ(readFile(path).value_or("?"), "short");
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST_F(FsTest, WriteFileAtomicReplacesWithMode) {
  const std::string path = dir_.str() + "/state.json";
  dir_.write("state.json", "old");
  ::chmod(path.c_str(), 0644);
  // A stale temporary with a looser mode shows the new file gets 0600 rather than inheriting that
  // mode.
  dir_.write("state.json.tmp", "left by a crash");
  ::chmod((path + ".tmp").c_str(), 0666);

  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(readFile(path).value_or("?"), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // The missing folder makes opening the temporary fail with ENOENT, which the returned error
  // keeps.
  auto s = writeFileAtomic(dir_.str() + "/no/such/dir/f", "x", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().notFound());
}

// A reader racing the writer only ever sees one whole version.
TEST_F(FsTest, WriteFileAtomicNeverShowsAPart) {
  const std::string path = dir_.str() + "/state";
  // Different sizes and letters mean any mixed or truncated read matches neither string.
  const std::string a(100000, 'a'), b(3000, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a, 0600));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!done) {
      auto got = readFile(path);
      if (!got || (*got != a && *got != b)) ++torn;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(writeFileAtomic(path, i % 2 ? a : b, 0600));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(FsTest, MakeDirs) {
  // The doubled and trailing slashes exercise the prefixes that end in '/' and are skipped.
  const std::string deep = dir_.str() + "/a/b//c/";
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(modeOf(dir_.str() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_.str() + "/a/b/c"), 0700u);
  EXPECT_TRUE(makeDirs(deep, 0700));  // already there

  dir_.write("file", "x");
  // A file in the way fails at that file whether it is the target or a parent, with the same
  // not-a-directory message for both.
  for (const std::string& bad : {dir_.str() + "/file", dir_.str() + "/file/sub"}) {
    auto s = makeDirs(bad, 0700);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "mkdir " + dir_.str() + "/file: not a directory");
  }
}

}  // namespace
}  // namespace tolvo::base
