/*
 * Checks parseRemoteURL against a table of URL forms and against its error wording. Then runs real
 * git in temporary folders to check repoFromGitRemote, resolveRepo and currentGitBranch, both
 * through an explicit folder and through the working directory. Error messages are compared whole,
 * so they pin down the wrapping each function adds.
 */
#include "forgejo/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "fakes/scoped_cwd.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"

namespace tolvo::forgejo {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ParseRemoteURL, EveryFormGivesOwnerAndName) {
  struct Case {
    const char* remote;
    const char* repo;
  };
  const Case cases[] = {
      {"git@host:owner/name.git", "owner/name"},
      {"git@host:owner/name", "owner/name"},
      {"https://host/owner/name.git", "owner/name"},
      {"https://user:pw@host:8443/owner/name", "owner/name"},
      {"ssh://git@host:2222/owner/name", "owner/name"},
      {"ssh://git@host:2222/owner/name.git", "owner/name"},
      {"owner/name", "owner/name"},
      {"https://host/group/sub/name", "sub/name"},
      {"git@host:group/sub/name.git", "sub/name"},
      {"https://host/owner/name.git.git", "owner/name.git"},
      {"host:owner/name", "owner/name"},
  };
  for (const auto& c : cases) {
    auto got = parseRemoteURL(c.remote);
    ASSERT_TRUE(got) << c.remote << ": " << got.error().message();
    EXPECT_EQ(*got, c.repo) << c.remote;
  }

  // "name.git" fails after losing its suffix, so the message quotes "name". The tab case shows
  // that the quoting escapes control characters.
  for (auto [remote, message] : {std::pair{"name.git", R"(cannot parse repo from remote URL "name")"},
                                 std::pair{"", R"(cannot parse repo from remote URL "")"},
                                 std::pair{"a\tb", R"(cannot parse repo from remote URL "a\tb")"}}) {
    auto got = parseRemoteURL(remote);
    ASSERT_FALSE(got) << remote;
    EXPECT_EQ(got.error().message(), message);
  }
}

// Real repositories in temporary folders; git's own configuration is kept out of the way.
class GitCheckout : public ::testing::Test {
 protected:
  TempDir dir;
  // A global config of /dev/null and no system config keep the user's git settings out.
  // GIT_CEILING_DIRECTORIES stops git's upward search at the folder holding the temporary one, so
  // a checkout around it is never found.
  ScopedEnv env{{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_DIR", std::nullopt}, {"GIT_WORK_TREE", std::nullopt},
                {"GIT_CEILING_DIRECTORIES", dir.path().parent_path().string()}};

  // ASSERT_* in this void helper returns only from the helper, so a failed git step is reported
  // but the test body goes on.
  void git(std::vector<std::string> args, const std::string& where = "") {
    args.insert(args.begin(), "git");
    auto run = base::runProcess({.argv = args, .cwd = where.empty() ? dir.str() : where});
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->success()) << run->err;
  }
};

TEST_F(GitCheckout, RepositoryFromTheOriginRemote) {
  git({"init", "-q"});
  git({"remote", "add", "origin", "git@forgejo.example:kobu/monorepo.git"});
  auto repo = repoFromGitRemote(dir.str());
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(*repo, "kobu/monorepo");

  // From a sub-folder of the checkout, through the working directory, and for another URL form.
  git({"remote", "set-url", "origin", "https://forgejo.example/team/tool.git"});
  std::filesystem::create_directories(dir.path() / "src" / "deep");
  // repoFromGitRemote() with no folder runs git in the working directory, and git finds the
  // checkout two levels up.
  ScopedCwd cwd(dir.path() / "src" / "deep");
  repo = repoFromGitRemote();
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(*repo, "team/tool");
  repo = resolveRepo("", "");
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo, "team/tool");
  // The flag wins over git, and the positional argument wins over the flag.
  EXPECT_EQ(*resolveRepo("", "a/b"), "a/b");
  EXPECT_EQ(*resolveRepo("c/d", "a/b"), "c/d");
}

TEST_F(GitCheckout, MissingRemoteOrCheckout) {
  // Not a checkout at all.
  auto none = repoFromGitRemote(dir.str());
  // Outside any checkout git exits with 128, and the ceiling keeps it from reaching a checkout
  // further up.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "git remote get-url origin: exit status 128");
  {
    ScopedCwd cwd(dir.path());
    auto settled = resolveRepo("", "");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message(),
              "--repo not set and could not infer from git remote: git remote get-url origin: exit "
              "status 128");
  }

  // A checkout with remotes, none of them origin.
  git({"init", "-q"});
  git({"remote", "add", "upstream", "git@h:o/n.git"});
  auto noOrigin = repoFromGitRemote(dir.str());
  ASSERT_FALSE(noOrigin);
  // git answers a missing remote with exit status 2.
  EXPECT_EQ(noOrigin.error().message(), "git remote get-url origin: exit status 2");

  // An origin whose URL has no owner.
  git({"remote", "add", "origin", "name.git"});
  // parseRemoteURL's error comes back unwrapped, with no "git remote get-url origin" prefix.
  auto bare = repoFromGitRemote(dir.str());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), R"(cannot parse repo from remote URL "name")");

  // git itself missing.
  ScopedEnv noPath{{"PATH", dir.str()}};
  // PATH holds only the empty temporary folder, so git cannot be started and runProcess reports
  // why.
  auto noGit = repoFromGitRemote(dir.str());
  ASSERT_FALSE(noGit);
  EXPECT_EQ(noGit.error().message(),
            R"(git remote get-url origin: exec: "git": executable file not found in $PATH)");
}

TEST_F(GitCheckout, CurrentBranch) {
  git({"init", "-q", "-b", "main"});
  git({"checkout", "-q", "-b", "feat/x"});
  auto branch = currentGitBranch(dir.str());
  ASSERT_TRUE(branch) << branch.error().message();
  EXPECT_EQ(*branch, "feat/x");

  // Detached: no branch, an empty answer.
  git({"-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q", "--allow-empty", "-m",
       "first"});
  // --detach needs the commit made above. That commit's identity is given with -c because the
  // global configuration is /dev/null.
  git({"checkout", "-q", "--detach"});
  branch = currentGitBranch(dir.str());
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, "");

  TempDir elsewhere;
  auto outside = currentGitBranch(elsewhere.str());
  ASSERT_FALSE(outside);
  // currentGitBranch leaves wrapping to the caller, so the bare exit status is the whole message.
  EXPECT_EQ(outside.error().message(), "exit status 128");
}

}  // namespace
}  // namespace tolvo::forgejo
