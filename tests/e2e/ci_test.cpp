// The ci, provision and mirror-repo commands as the built program runs them against an HTTPS
// fake: exit statuses and the exact reports on both streams.
#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "e2e/tolvo_runner.h"
#include "fakes/fake_forgejo.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// A runs reply with a single run whose index_in_repo is 5, the index every status test asks for.
std::string oneRun(const std::string& status) {
  return R"({"total_count":1,"workflow_runs":[{"id":1,"index_in_repo":5,"status":")" + status +
         R"(","prettyref":"main","event":"push","title":"t"}]})";
}

class CIE2E : public ::testing::Test {
 protected:
  FakeForgejo forgejo;
  TempDir home;

  // Points the program at the fake over HTTPS, trusting the fake's CA, with a token and a home and
  // credentials path inside a fresh temp dir.
  TolvoRun run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.end(), {"--host", forgejo.host()});
    env.insert(env.end(), {{"SSL_CERT_FILE", forgejo.caFile()},
                           {"FORGEJO_TOKEN", "tok-e2e"},
                           {"HOME", home.str()},
                           {"TOLVO_CREDENTIALS_PATH", home.str() + "/credentials.json"}});
    return runTolvo(args, {.env = env, .cwd = home.str()});
  }
};

// A finished run prints its status on stdout; only success exits 0.
TEST_F(CIE2E, StatusExitsWithTheRunsResult) {
  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200, oneRun("success"));
  auto success = run({"ci", "status", "5", "--repo", "o/n"});
  EXPECT_EQ(success.status, 0);
  EXPECT_EQ(success.out, "success\n");
  EXPECT_EQ(success.err, "");

  // Unsuccessful ends are errors without the usage text.
  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200, oneRun("skipped"));
  auto skipped = run({"ci", "status", "5", "--repo", "o/n"});
  EXPECT_EQ(skipped.status, 1);
  EXPECT_EQ(skipped.out, "skipped\n");
  EXPECT_EQ(skipped.err, "Error: run 5: skipped\nrun 5: skipped\n");

  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200, oneRun("running"));
  // With a timeout of 0 a running status ends the wait after one fetch, and nothing is printed on
  // stdout.
  auto late = run({"ci", "status", "5", "--repo", "o/n", "--timeout", "0"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.err, "Error: timed out after 0s waiting for run 5 (last status: running)\n"
                      "timed out after 0s waiting for run 5 (last status: running)\n");

  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200, R"({"workflow_runs":[]})");
  auto missing = run({"ci", "status", "5", "--repo", "o/n"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: fetching run 5: run 5 not found\nfetching run 5: run 5 not found\n");

  // "x5" is refused before any request, so only the four earlier runs reached the fake.
  auto bad = run({"ci", "status", "x5"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: invalid run index \"x5\": expected integer\n"
                     "invalid run index \"x5\": expected integer\n");
  EXPECT_EQ(forgejo.requests().size(), 4u);
}

TEST_F(CIE2E, RunLogsSurviveAnUnreadableTask) {
  TempDir stubs;
  stubs.write("pod/logs/o/n/01/1.log.zst", "not compressed");
  // Produces real zstd data for task 2, while task 1's file holds plain text that cannot be
  // decompressed.
  auto packed = base::runProcess({.argv = {"zstd", "-q", "-c"}, .stdinData = "hello\n"});
  ASSERT_TRUE(packed && packed->success());
  stubs.write("pod/logs/o/n/02/2.log.zst", packed->out);
  // The stub kubectl keeps only its last argument, the loop leaving it in `last`, and prints the
  // file under the stub's pod directory at that path.
  auto kubectl = stubs.write("kubectl", "#!/bin/sh\nfor last; do :; done\nexec cat '" + stubs.str() +
                                            "/pod'\"$last\"\n");
  ASSERT_EQ(::chmod(kubectl.c_str(), 0755), 0);
  forgejo.answer("/api/v1/repos/o/n/actions/tasks", 200,
                 R"({"workflow_runs":[{"id":1,"name":"a","run_number":9,"status":"failure"},
                                      {"id":2,"name":"b","run_number":9,"status":"success"}]})");

  // The stub directory goes first so its kubectl is found; the fallback PATH is used when none is
  // set.
  const char* path = std::getenv("PATH");
  auto logs = run({"ci", "logs", "--repo", "o/n", "--run", "9", "--logs", "--log-prefix", "/logs"},
                  {{"PATH", stubs.str() + ":" + (path ? path : "/usr/bin:/bin")}});
  EXPECT_EQ(logs.status, 0);
  // Task 1's header is printed even though its log fails, and task 2 still follows, so one bad
  // task does not stop the command.
  EXPECT_EQ(logs.out, "=== Task 1: a [failure] ===\n=== Task 2: b [success] ===\nhello\n\n");
  EXPECT_EQ(logs.err, "  error fetching logs: zstd decompress: exit status 1\n");
}

// mirror-repo turns a 409 into a plain message with usage; provision fails on the missing --slot
// before any request, leaving one recorded request.
TEST_F(CIE2E, AdminCommandFailuresExitWithStatusOne) {
  forgejo.answer("/api/v1/repos/migrate", 409, R"({"message":"exists"})");
  auto mirror = run({"forgejo", "mirror-repo", "https://github.com/org/project.git", "--owner", "m"});
  EXPECT_EQ(mirror.status, 1);
  EXPECT_EQ(mirror.out, "");
  EXPECT_THAT(mirror.err, StartsWith("Error: repository already exists on Forgejo\n"
                                     "Usage:\n  tolvo forgejo mirror-repo <remote-url> [flags]\n"));
  EXPECT_THAT(mirror.err, EndsWith("\nrepository already exists on Forgejo\n"));

  auto provision = run({"forgejo", "provision", "--repo", "o/r"});
  EXPECT_EQ(provision.status, 1);
  EXPECT_THAT(provision.err, EndsWith("\nat least one --slot is required\n"));
  EXPECT_EQ(forgejo.requests().size(), 1u);
}

}  // namespace
}  // namespace tolvo::testing
