/*
 * Table tests for slotInfoFromPath and slotInfoFromHostnameStr, plus a fixture test of
 * currentSlotInfo's precedence that changes TOLVO_SLOT and the working directory and restores both
 * afterwards.
 */
#include "agent/slot.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/tempdir.h"

namespace tolvo::agent {
namespace {

TEST(SlotIdentity, FromPath) {
  struct Case {
    const char* path;
    const char* name;
    int port;
  };
  const Case cases[] = {
      {"/home/u/work/tolvo-slot-3/src/pkg", "tolvo-slot-3", 20001},
      {"/x/tolvo-slot-2/tolvo-slot-5", "tolvo-slot-5", 20003},  // the nearest match wins
      {"/x/tolvo-slot-2-old", "tolvo-slot-2-old", 20000},      // the whole name, number 2
      {"/x/kube-slot-04/y", "kube-slot-04", 19999},            // not normalised in paths
      {"/x/tolvo-slot-1", "tolvo-slot-1", 19999},
      {"/x/tolvo-slot-1/", "tolvo-slot-1", 19999},
      {"/x/tolvo-slot- 7/y", "tolvo-slot- 7", 20005},          // blanks before the number
  };
  for (const auto& c : cases) {
    auto got = slotInfoFromPath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, (SlotInfo{c.name, c.port})) << c.path;
  }
  // Rejected cases: number 0, no number, a negative number, no match at all, the root, and a
  // prefix not at the start of a folder name.
  for (const char* path : {"/tmp", "/x/tolvo-slot-0", "/x/tolvo-slot-x", "/x/tolvo-slot--2", "/",
                           "/x/my-tolvo-slot-3"}) {
    auto got = slotInfoFromPath(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(),
              std::string("not inside a tolvo-slot-N or kube-slot-N worktree (current path: ") + path + ")");
  }
}

TEST(SlotIdentity, FromHostname) {
  struct Case {
    const char* host;
    const char* name;
  };
  const Case cases[] = {
      {"kube-slot-2-0.agents.svc.cluster.local", "kube-slot-2"},
      {"kube-slot-007", "kube-slot-7"},
      {"pod.kube-slot-3", "kube-slot-3"},
      {"kube-slot-0.kube-slot-4", "kube-slot-4"},
  };
  for (const auto& c : cases) {
    auto got = slotInfoFromHostnameStr(c.host);
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(*got, (SlotInfo{c.name, 19999})) << c.host;
  }
  // Label 0 is refused, tolvo-slot is not read from host names, and the prefix must start a label.
  for (const char* host : {"kube-slot-0", "devbox", "tolvo-slot-3", "x-kube-slot-2", ""}) {
    auto got = slotInfoFromHostnameStr(host);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error().message(),
              std::string("hostname \"") + host + "\" contains no kube-slot-N component");
  }
}

// currentSlotInfo reads the environment and the working directory; each case restores both.
class CurrentSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // oldSlot_ stays empty when unset, so an originally empty TOLVO_SLOT is restored as unset,
    // which currentSlotInfo treats the same.
    if (const char* v = std::getenv("TOLVO_SLOT")) oldSlot_ = v;
    ::unsetenv("TOLVO_SLOT");
  }
  void TearDown() override {
    // TearDown runs before dir_ is destroyed, so the process leaves the temporary directory before
    // it is removed.
    std::filesystem::current_path(old_);
    if (oldSlot_.empty()) ::unsetenv("TOLVO_SLOT"); else ::setenv("TOLVO_SLOT", oldSlot_.c_str(), 1);
  }
  std::filesystem::path old_;
  std::string oldSlot_;
  testing::TempDir dir_;
};

TEST_F(CurrentSlot, EnvironmentWinsThenWorkingDirectory) {
  // The host name outranks the path, so a slot-naming host would hide the path case.
  if (slotInfoFromHostname()) GTEST_SKIP() << "this machine's host name names a slot";
  auto deep = dir_.path() / "tolvo-slot-3" / "src" / "pkg";
  std::filesystem::create_directories(deep);
  std::filesystem::current_path(deep);

  auto got = currentSlotInfo();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SlotInfo{"tolvo-slot-3", 20001}));

  ::setenv("TOLVO_SLOT", " custom-a", 1);  // used as given, not trimmed
  got = currentSlotInfo();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SlotInfo{" custom-a", 19999}));

  ::setenv("TOLVO_SLOT", "", 1);  // empty counts as unset
  // The temporary root has no slot folder, so the path step fails and reports this directory.
  std::filesystem::current_path(dir_.path());
  got = currentSlotInfo();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "not inside a tolvo-slot-N or kube-slot-N worktree (current path: " + dir_.str() + ")");
}

}  // namespace
}  // namespace tolvo::agent
