/*
 * Checks the environment helpers against real process state: variables set and unset through
 * ScopedEnv, the kernel's host name file, and chdir into a temporary folder.
 */
#include "base/env.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fakes/tempdir.h"

namespace tolvo::base {
namespace {

// Sets or unsets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Remembers whether the variable was set, so the destructor restores an old value, even an
    // empty one, and unsets a variable that was unset before.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Env, UnsetDiffersFromEmptyOnlyForLookup) {
  {
    ScopedEnv e("TOLVO_TEST_VAR", nullptr);
    EXPECT_EQ(getEnv("TOLVO_TEST_VAR"), "");
    EXPECT_EQ(lookupEnv("TOLVO_TEST_VAR"), std::nullopt);
  }
  {
    ScopedEnv e("TOLVO_TEST_VAR", "");
    EXPECT_EQ(getEnv("TOLVO_TEST_VAR"), "");
    EXPECT_EQ(lookupEnv("TOLVO_TEST_VAR"), std::optional<std::string>(""));
  }
  {
    ScopedEnv e("TOLVO_TEST_VAR", "a value");
    EXPECT_EQ(getEnv("TOLVO_TEST_VAR"), "a value");
    EXPECT_EQ(lookupEnv("TOLVO_TEST_VAR"), std::optional<std::string>("a value"));
  }
}

TEST(Env, HomeDirComesFromHomeOnly) {
  {
    ScopedEnv e("HOME", "/home/slot-3");
    EXPECT_EQ(homeDir().value_or("?"), "/home/slot-3");
  }
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv e("HOME", value);
    auto home = homeDir();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), "$HOME is not defined");
  }
}

TEST(Env, HostNameMatchesTheKernel) {
  auto kernel = readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(kernel) << kernel.error().message();
  // The proc file ends in a newline that gethostname does not return.
  if (kernel->ends_with('\n')) kernel->pop_back();
  EXPECT_EQ(hostName().value_or("?"), *kernel);
}

TEST(Env, WorkingDirFollowsChdir) {
  testing::TempDir dir;
  const auto before = std::filesystem::current_path();
  EXPECT_EQ(workingDir().value_or("?"), before.string());
  ASSERT_EQ(::chdir(dir.str().c_str()), 0);
  auto now = workingDir();
  // The old folder is restored before the check, so a failing expectation does not leave later
  // tests running in the temporary folder.
  std::filesystem::current_path(before);
  EXPECT_EQ(now.value_or("?"), dir.str());
}

}  // namespace
}  // namespace tolvo::base
