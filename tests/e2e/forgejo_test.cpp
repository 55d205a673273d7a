// The Forgejo commands as the built program runs them against an HTTPS fake: exit statuses and
// the exact reports on both streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/tolvo_runner.h"
#include "fakes/fake_forgejo.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh HTTPS fake and a temp home directory, which is also the working
// directory.
class ForgejoE2E : public ::testing::Test {
 protected:
  FakeForgejo forgejo;
  TempDir home;

  // caFile lets a test trust a different CA than the fake's; input is fed to the program's stdin.
  TolvoRun run(std::vector<std::string> args, const std::string& input = "",
               const std::string& caFile = "") {
    args.insert(args.end(), {"--host", forgejo.host()});
    return runTolvo(args, {.env = {{"SSL_CERT_FILE", caFile.empty() ? forgejo.caFile() : caFile},
                                   {"FORGEJO_TOKEN", "tok-e2e"},
                                   {"HOME", home.str()},
                                   {"TOLVO_SLOT", "tolvo-slot-9"},
                                   {"TOLVO_CREDENTIALS_PATH", home.str() + "/credentials.json"}},
                           .cwd = home.str(),
                           .input = input});
  }
};

TEST_F(ForgejoE2E, SuccessPrintsResultsOnly) {
  forgejo.answer("/api/v1/repos/o/n/issues/7", 200,
                 R"({"number":7,"title":"T","state":"open","body":"b","user":{"login":"ana"},
                     "created_at":"2026-03-04T01:30:00+02:00","html_url":"https://h/7"})");
  auto view = run({"issue", "view", "o/n", "7"});
  EXPECT_EQ(view.status, 0);
  // The created_at timestamp is reduced to its date part in the header line.
  EXPECT_EQ(view.out, "# #7 T (open)\n\n@ana · 2026-03-04 · https://h/7\n\nb\n");
  EXPECT_EQ(view.err, "");

  forgejo.answer("/api/v1/repos/o/n/issues/7/comments", 201, R"({"id":314})");
  // --stdin sends the input verbatim, trailing newline included, and the new comment's id is
  // printed.
  auto comment = run({"comment", "o/n", "7", "--stdin"}, "line one\nline two\n");
  EXPECT_EQ(comment.status, 0);
  EXPECT_EQ(comment.out, "314\n");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Authorization"), "token tok-e2e");
  EXPECT_EQ(reqs[1].body, R"({"body":"line one\nline two\n"})");
}

TEST_F(ForgejoE2E, FailuresExitWithStatusOne) {
  forgejo.answer("/api/v1/repos/o/n/pulls/5/merge", 500, "boom\n");
  // A server error is reported with the status and body, followed by the usage text.
  auto merge = run({"pr", "merge", "5", "--repo", "o/n"});
  EXPECT_EQ(merge.status, 1);
  EXPECT_EQ(merge.out, "");
  EXPECT_THAT(merge.err, StartsWith("Error: merge PR #5: Forgejo returned HTTP 500: boom\n"
                                    "Usage:\n  tolvo pr merge <number> [flags]\n"));
  EXPECT_THAT(merge.err, EndsWith("\nmerge PR #5: Forgejo returned HTTP 500: boom\n"));

  // An HTML reply fails JSON parsing, and the parser's message is passed through.
  forgejo.answer("/api/v1/repos/o/n/pulls", 200, "<html><body>Sign in</body></html>", "text/html");
  auto list = run({"pr", "list", "--repo", "o/n"});
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.err,
              EndsWith("\nparsing response: invalid character '<' looking for beginning of value\n"));

  auto badNumber = run({"pr", "view", "abc"});
  EXPECT_EQ(badNumber.status, 1);
  EXPECT_THAT(badNumber.err, EndsWith("\nPR number must be a positive integer, got \"abc\"\n"));

  // Not a git checkout and no --repo.
  auto noRepo = run({"issue", "list"});
  EXPECT_EQ(noRepo.status, 1);
  EXPECT_THAT(noRepo.err, EndsWith("\n--repo not set and could not infer from git remote: git "
                                   "remote get-url origin: exit status 128\n"));

  auto noBody = run({"comment", "o/n", "3"});
  EXPECT_EQ(noBody.status, 1);
  EXPECT_THAT(noBody.err, EndsWith("\ncomment body is empty; use --body or --stdin\n"));
  // Only merge and list reached the fake; the bad number, missing repo and empty body are refused
  // before any request.
  EXPECT_EQ(forgejo.requests().size(), 2u);
}

// A certificate from an unrelated CA fails the TLS handshake, so the fake records no request. The
// error quotes the full URL, including its default query.
TEST_F(ForgejoE2E, UntrustedCertificateIsRefused) {
  forgejo.answer("/api/v1/repos/o/n/issues", 200, "[]");
  TempDir other;
  auto foreign = makeTestCertificates(other.path());
  auto list = run({"issue", "list", "--repo", "o/n"}, "", foreign.caFile);
  EXPECT_EQ(list.status, 1);
  EXPECT_THAT(list.err, HasSubstr("Error: Get \"https://" + forgejo.host() +
                                  "/api/v1/repos/o/n/issues?type=issues&state=open&limit=50\": "));
  EXPECT_TRUE(forgejo.requests().empty());
}

}  // namespace
}  // namespace tolvo::testing
