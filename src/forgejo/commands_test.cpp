// The issue, comment and pull-request commands run in-process against an HTTPS fake Forgejo:
// what each sends, what it prints, and which error ends it.
#include "forgejo/commands.h"

#include <chrono>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "fakes/fake_forgejo.h"
#include "fakes/scoped_cwd.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "forgejo/client.h"

namespace tolvo::forgejo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeForgejo;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// The issue's created_at is 01:30 at +02:00, which is 23:30 on 2026-03-03 in UTC. The view below
// still prints 2026-03-04, the date as written, and keeps the title's <, & and > raw in the
// markdown.
constexpr const char* kIssue7 = R"({"number":7,"title":"Fix <login> & logout","state":"open",
  "body":"Steps:\n1. open","user":{"login":"ana","id":3},"created_at":"2026-03-04T01:30:00+02:00",
  "html_url":"https://forgejo.example/o/n/issues/7","labels":[]})";
// Two comments in different offsets, the second with an empty body. The -07:00 one would be 06:15
// on 2026-03-06 in UTC, yet it renders as 2026-03-05 23:15.
constexpr const char* kComments = R"([
  {"id":11,"body":"first","user":{"login":"bo"},"created_at":"2026-03-05T23:15:00-07:00"},
  {"id":12,"body":"","user":{"login":"cy"},"created_at":"2026-03-06T09:05:00Z"}])";
// Each comment becomes a rule, the bold author, the date and minute as the server wrote them, a
// blank line, then the body. The empty second body still adds its own newline, hence the three at
// the end.
constexpr const char* kRenderedComments =
    "\n---\n**@bo** · 2026-03-05 23:15\n\nfirst\n"
    "\n---\n**@cy** · 2026-03-06 09:05\n\n\n";
// The author, head ref and base ref feed the view's byline; created_at does not appear in the
// rendered view.
constexpr const char* kPR5 = R"({"number":5,"title":"Add retry","state":"open","body":"Closes #4",
  "html_url":"https://forgejo.example/o/n/pulls/5","user":{"login":"claude-ops-1"},
  "head":{"ref":"feat/retry","sha":"abc"},"base":{"ref":"main"},"created_at":"2026-01-02T03:04:05+05:30"})";

// Result of one in-process run: the returned status plus everything the command wrote to its
// output and error streams.
struct CommandRun {
  Status status;
  std::string out;
  std::string err;
  // Empty on success, so one EXPECT_EQ on error() pins a failure's exact message, or success when
  // compared with "".
  std::string error() const { return status ? "" : status.error().message(); }
};

class Commands : public ::testing::Test {
 protected:
  // forgejo and home come before env because members are built in declaration order, and env reads
  // the fake's CA file and the temp home's paths.
  FakeForgejo forgejo;
  TempDir home;
  // TLS verifies against the fake's certificate authority with SSL_CERT_DIR cleared. HOME and the
  // credentials path point into the temp home, and an environment token and a slot are preset.
  // User and system git configuration are shut out, and the ceiling keeps git's upward search from
  // reaching a repository at or above the temp home's parent.
  ScopedEnv env{{"SSL_CERT_FILE", forgejo.caFile()},
                {"SSL_CERT_DIR", std::nullopt},
                {"HOME", home.str()},
                {"FORGEJO_TOKEN", "tok-env"},
                {"TOLVO_SLOT", "tolvo-slot-9"},
                {"TOLVO_CREDENTIALS_PATH", (home.path() / "credentials.json").string()},
                {"GIT_CONFIG_GLOBAL", "/dev/null"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_CEILING_DIRECTORIES", home.path().parent_path().string()}};

  // A fresh root is built on every call and runs in-process; input becomes the command's standard
  // input, which --stdin reads.
  CommandRun tolvo(std::vector<std::string> args, const std::string& input = "") {
    cli::Command root("tolvo", "KOBU tolvo monorepo toolkit");
    addCommands(root);
    std::ostringstream out, err;
    std::istringstream in(input);
    auto status = cli::execute(root, args, out, err, in);
    return {status, out.str(), err.str()};
  }

  // The arguments followed by --host for the fake and --repo o/n.
  std::vector<std::string> at(std::vector<std::string> args) {
    args.insert(args.end(), {"--host", forgejo.host(), "--repo", "o/n"});
    return args;
  }

  // Runs git in dir for setup. An ASSERT here returns only from this helper, and on failure the
  // message shows git's stderr or why it could not start.
  void git(std::vector<std::string> args, const std::string& dir) {
    args.insert(args.begin(), "git");
    auto run = base::runProcess({.argv = args, .cwd = dir});
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error().message());
  }
};

// ---- issue view ----

TEST_F(Commands, IssueViewPrintsMarkdownInTheServersOffset) {
  forgejo.answer("/api/v1/repos/o/n/issues/7", 200, kIssue7);
  forgejo.answer("/api/v1/repos/o/n/issues/7/comments", 200, kComments);

  // A positional repository wins over --repo.
  auto plain = tolvo({"issue", "view", "o/n", "7", "--repo", "x/y", "--host", forgejo.host()});
  ASSERT_TRUE(plain.status) << plain.error();
  const std::string issue =
      "# #7 Fix <login> & logout (open)\n\n"
      "@ana · 2026-03-04 · https://forgejo.example/o/n/issues/7\n\n"
      "Steps:\n1. open\n";
  EXPECT_EQ(plain.out, issue);
  EXPECT_EQ(plain.err, "");

  // "+7" parses as issue 7, and --comments adds a comments request after the issue's own fetch.
  auto withComments = tolvo(at({"issue", "view", "+7", "--comments"}));
  ASSERT_TRUE(withComments.status) << withComments.error();
  EXPECT_EQ(withComments.out, issue + kRenderedComments);

  // Three requests: the plain view's issue fetch, then the second run's issue fetch and its
  // comments fetch, in that order.
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/issues/7");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-env");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A GET carries no body, so no Content-Type header is sent.
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 0u);
  // The comments request caps the list at 50 through the query string.
  EXPECT_EQ(reqs[2].target, "/api/v1/repos/o/n/issues/7/comments?limit=50");
}

// An empty body prints the _(no body)_ placeholder, and an empty comment list adds nothing after
// it.
TEST_F(Commands, IssueViewEmptyBodyAndNoComments) {
  forgejo.answer("/api/v1/repos/o/n/issues/8", 200,
                 R"({"number":8,"title":"T","state":"closed","body":"","user":{"login":"a"},
                     "created_at":"2026-01-01T00:00:00Z","html_url":"u"})");
  forgejo.answer("/api/v1/repos/o/n/issues/8/comments", 200, "[]");
  auto run = tolvo(at({"issue", "view", "8", "--comments"}));
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "# #8 T (closed)\n\n@a · 2026-01-01 · u\n\n_(no body)_\n");
}

// The issue is written out before its comments are fetched, so a failing comments request leaves
// the issue printed and only sets the error.
TEST_F(Commands, IssueViewCommentFailuresKeepTheIssuePrinted) {
  forgejo.answer("/api/v1/repos/o/n/issues/7", 200, kIssue7);
  forgejo.answer("/api/v1/repos/o/n/issues/7/comments", 500, "boom\n");
  auto refused = tolvo(at({"issue", "view", "7", "--comments"}));
  // The HTTP error quotes the body with its trailing newline removed, behind the name of the step
  // that failed.
  EXPECT_EQ(refused.error(), "fetching comments: Forgejo returned HTTP 500: boom");
  EXPECT_THAT(refused.out, StartsWith("# #7 Fix <login> & logout (open)\n"));

  forgejo.answer("/api/v1/repos/o/n/issues/9", 200, kIssue7);
  // An object where a list of comments is expected fails parsing; the whole message is pinned.
  forgejo.answer("/api/v1/repos/o/n/issues/9/comments", 200, R"({"id":1})");
  auto garbled = tolvo(at({"issue", "view", "9", "--comments"}));
  EXPECT_EQ(garbled.error(),
            "fetching comments: parsing response: json: cannot unmarshal object into Go value of "
            "type []forgejo.issueComment");
}

// With no checkout and no token, each run shows which check comes first: repository, then number,
// then token.
TEST_F(Commands, IssueViewChecksRepositoryThenNumberThenToken) {
  TempDir notACheckout;
  ScopedCwd cwd(notACheckout.path());
  ScopedEnv noToken{{"FORGEJO_TOKEN", std::nullopt}};
  // No repository: the git message comes before the bad number is looked at.
  auto noRepo = tolvo({"issue", "view", "x1", "--host", forgejo.host()});
  EXPECT_EQ(noRepo.error(),
            "--repo not set and could not infer from git remote: git remote get-url origin: exit "
            "status 128");
  // A failure also goes to the error stream as "Error: " and the message, followed by the usage
  // text.
  EXPECT_THAT(noRepo.err, StartsWith("Error: " + noRepo.error() + "\n" +
                                     "Usage:\n  tolvo issue view [repo] <issue> [flags]\n"));

  // Each is refused before the token lookup: zero, a leading or trailing letter, hex, and a
  // 20-digit value larger than a 64-bit integer holds.
  for (std::string bad : {"0", "x1", "1x", "0x7", "99999999999999999999"}) {
    auto run = tolvo(at({"issue", "view", bad}));
    EXPECT_EQ(run.error(), "issue must be a positive integer, got \"" + bad + "\"") << bad;
  }
  // "-3" alone reads as a flag; after "--" it reaches the command.
  auto negative = tolvo({"issue", "view", "--host", forgejo.host(), "--repo", "o/n", "--", "-3"});
  EXPECT_EQ(negative.error(), "issue must be a positive integer, got \"-3\"");

  // A good number and no token anywhere: the lookup's own message.
  auto noTokens = tolvo(at({"issue", "view", "7"}));
  EXPECT_EQ(noTokens.error(),
            "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvo forgejo provision --save', or "
            "configure tea");
  // None of the checks above reached the server.
  EXPECT_TRUE(forgejo.requests().empty());
}

TEST_F(Commands, RepositoryInferredFromTheCheckout) {
  TempDir checkout;
  git({"init", "-q"}, checkout.str());
  git({"remote", "add", "origin", "ssh://git@forgejo.example:2222/team/tool.git"}, checkout.str());
  ScopedCwd cwd(checkout.path());
  // A reply holding only the number is enough for the view to succeed.
  forgejo.answer("/api/v1/repos/team/tool/issues/3", 200, R"({"number":3})");
  auto run = tolvo({"issue", "view", "3", "--host", forgejo.host()});
  ASSERT_TRUE(run.status) << run.error();
  ASSERT_EQ(forgejo.requests().size(), 1u);
  EXPECT_EQ(forgejo.requests()[0].target, "/api/v1/repos/team/tool/issues/3");
}

// Each case answers the issue fetch. The content type does not steer parsing, and nothing reaches
// the output when the fetch fails.
TEST_F(Commands, BadAnswersAreClearErrors) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string error;
  };
  // A truncated object and an empty 200 body give the same parse message. For error statuses the
  // body follows the code with surrounding newlines trimmed, as the 502 body shows at both ends.
  const Case cases[] = {
      {200, "<!DOCTYPE html><html>login</html>", "text/html",
       "parsing response: invalid character '<' looking for beginning of value"},
      {200, R"({"number":7,"title":"Fi)", "application/json",
       "parsing response: unexpected end of JSON input"},
      {200, "", "application/json", "parsing response: unexpected end of JSON input"},
      {404, "{\"message\":\"issue does not exist\"}\n", "application/json",
       "Forgejo returned HTTP 404: {\"message\":\"issue does not exist\"}"},
      {502, "\n<html>Bad Gateway</html>\n", "text/html",
       "Forgejo returned HTTP 502: <html>Bad Gateway</html>"},
  };
  for (const auto& c : cases) {
    forgejo.answer("/api/v1/repos/o/n/issues/7", c.status, c.body, c.contentType);
    auto run = tolvo(at({"issue", "view", "7"}));
    EXPECT_EQ(run.error(), c.error) << c.body;
    EXPECT_EQ(run.out, "");
  }
}

// Both the GET of a view and the POST of a merge give up after the set timeout, and the message
// names the method and full URL.
TEST_F(Commands, ServerThatNeverAnswers) {
  forgejo.hang("/api/v1/repos/o/n/issues/7");
  forgejo.hang("/api/v1/repos/o/n/pulls/7/merge");
  // The timeout is set through free functions, so it is saved and put back straight after the two
  // runs, leaving later tests with their usual value.
  auto saved = requestTimeout();
  setRequestTimeout(250ms);
  auto view = tolvo(at({"issue", "view", "7"}));
  auto merge = tolvo(at({"pr", "merge", "7"}));
  setRequestTimeout(saved);
  EXPECT_EQ(view.error(), "Get \"https://" + forgejo.host() +
                              "/api/v1/repos/o/n/issues/7\": request timed out after 250ms");
  // The merge error puts its own "merge PR #7:" prefix in front of the transport message.
  EXPECT_EQ(merge.error(), "merge PR #7: Post \"https://" + forgejo.host() +
                               "/api/v1/repos/o/n/pulls/7/merge\": request timed out after 250ms");
}

// The list endpoint redirects to itself. The run ends in an error naming the GET and mentioning
// redirects, with nothing printed.
TEST_F(Commands, RedirectLoopIsAnError) {
  forgejo.redirect("/api/v1/repos/o/n/issues", "/api/v1/repos/o/n/issues");
  auto run = tolvo(at({"issue", "list"}));
  EXPECT_THAT(run.error(), StartsWith("Get \"https://" + forgejo.host() + "/api/v1/repos/o/n/issues"));
  EXPECT_THAT(run.error(), HasSubstr("redirects"));
  EXPECT_EQ(run.out, "");
}

// ---- issue list ----

TEST_F(Commands, IssueListTableAndJSON) {
  const std::string t49(49, 'x'), t50 = "Ünïcödé " + std::string(38, 'y');  // 50 bytes, 46 characters
  ASSERT_EQ(t50.size(), 50u);
  forgejo.answer("/api/v1/repos/o/n/issues", 200,
                 R"([{"number":1,"title":")" + t49 + R"(","state":"open","user":{"login":"ana"},
                      "created_at":"2026-03-04T01:30:00+02:00","html_url":"https://h/1"},
                     {"number":123456,"title":")" + t50 + R"(","state":"closed","user":{"login":"bo"},
                      "created_at":"2026-03-04T01:30:00.75Z","html_url":"https://h/2?a=1&b=<c>"}])");

  // Extra positional words are accepted and ignored.
  auto table = tolvo(at({"issue", "list", "ignored", "words"}));
  ASSERT_TRUE(table.status) << table.error();
  // A title longer than 49 bytes is cut to its first 46 bytes plus "...", while padding counts
  // characters. t50's accented 12-byte prefix is 8 characters, so 46 bytes are 42 characters and
  // 45 with the dots. Six spaces then bring it to column 51, where t49 also ends with its
  // two-space gap.
  EXPECT_EQ(table.out,
            "INDEX  STATE      TITLE" + std::string(46, ' ') + "AUTHOR\n" + std::string(90, '-') +
                "\n" + "1      open       " + t49 + "  ana\n" +
                // 45 characters (49 bytes) filled to 50 characters.
                "123456 closed     " + t50.substr(0, 46) + "..." + std::string(6, ' ') + "bo\n");

  auto json = tolvo(at({"issue", "ls", "--state", "all", "--json"}));
  ASSERT_TRUE(json.status) << json.error();
  // created_at keeps its offset but loses fractional seconds: 01:30:00.75Z is printed as
  // 01:30:00Z.
  EXPECT_EQ(json.out, R"([
  {
    "number": 1,
    "title": ")" + t49 + R"(",
    "state": "open",
    "author": "ana",
    "created_at": "2026-03-04T01:30:00+02:00",
    "url": "https://h/1"
  },
  {
    "number": 123456,
    "title": ")" + t50 + R"(",
    "state": "closed",
    "author": "bo",
    "created_at": "2026-03-04T01:30:00Z",
    "url": "https://h/2?a=1\u0026b=\u003cc\u003e"
  }
]
)");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Issue lists default to state=open, always add type=issues and ask for 50.
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/issues?type=issues&state=open&limit=50");
  EXPECT_EQ(reqs[1].target, "/api/v1/repos/o/n/issues?type=issues&state=all&limit=50");
}

// An empty list prints a notice in table form and [] with --json. An object where a list is
// expected is a parse error.
TEST_F(Commands, IssueListEmpty) {
  forgejo.answer("/api/v1/repos/o/n/issues", 200, "[]");
  EXPECT_EQ(tolvo(at({"issue", "list"})).out, "No issues found.\n");
  EXPECT_EQ(tolvo(at({"issue", "list", "--json"})).out, "[]\n");
  forgejo.answer("/api/v1/repos/o/n/issues", 200, R"({"message":"not a list"})");
  EXPECT_EQ(tolvo(at({"issue", "list"})).error(),
            "parsing response: json: cannot unmarshal object into Go value of type "
            "[]forgejo.issueResponse");
}

// ---- issue create and comment ----

TEST_F(Commands, IssueCreateSendsTitleAndBody) {
  forgejo.answer("/api/v1/repos/o/n/issues", 201,
                 R"({"number":9,"title":"New <thing>","html_url":"https://h/o/n/issues/9"})");
  forgejo.answer("/api/v1/repos/p/q/issues", 201, R"({"number":2,"title":"t","html_url":"u"})");

  // The title and body go into a JSON object whose keys come out sorted, with <, > and & escaped.
  auto run = tolvo(at({"issue", "create", "--title", "New <thing>", "--body", "a & b"}));
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "#9 New <thing>\nhttps://h/o/n/issues/9\n");
  // --stdin wins over --body and keeps the input exactly.
  ASSERT_TRUE(tolvo(at({"issue", "create", "--title", "t", "--stdin", "--body", "x"}), "l1\nl2\n\n").status);
  // A positional p/q overrides --repo, and an empty --title still counts as set; the body defaults
  // to the empty string.
  ASSERT_TRUE(tolvo(at({"issue", "create", "p/q", "--title", ""})).status);

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/issues");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"body":"a \u0026 b","title":"New \u003cthing\u003e"})");
  EXPECT_EQ(reqs[1].body, R"({"body":"l1\nl2\n\n","title":"t"})");
  EXPECT_EQ(reqs[2].target, "/api/v1/repos/p/q/issues");
  EXPECT_EQ(reqs[2].body, R"({"body":"","title":""})");

  // A missing --title is refused during flag checking, so no request is made.
  auto noTitle = tolvo(at({"issue", "create", "--body", "b"}));
  EXPECT_EQ(noTitle.error(), "required flag(s) \"title\" not set");
  EXPECT_EQ(forgejo.requests().size(), 3u);
}

// Only an empty body is refused; a single space is sent as is, and the new comment's id is
// printed.
TEST_F(Commands, CommentBodyRules) {
  // 9007199254740993 is beyond what a double stores exactly, and the command prints it digit for
  // digit.
  forgejo.answer("/api/v1/repos/o/n/issues/5/comments", 201, R"({"id":9007199254740993,"body":" "})");

  auto blank = tolvo(at({"comment", "5", "--body", " "}));
  ASSERT_TRUE(blank.status) << blank.error();
  EXPECT_EQ(blank.out, "9007199254740993\n");
  ASSERT_TRUE(tolvo(at({"comment", "5", "--stdin"}), "multi\nline\n\n").status);

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/issues/5/comments");
  EXPECT_EQ(reqs[0].body, R"({"body":" "})");
  EXPECT_EQ(reqs[1].body, R"({"body":"multi\nline\n\n"})");

  // Body problems come before the token lookup, so they show even without a token.
  ScopedEnv noToken{{"FORGEJO_TOKEN", std::nullopt}};
  // --body with --stdin conflicts even when stdin has text. Empty stdin and no body at all both
  // give the empty-body message.
  EXPECT_EQ(tolvo(at({"comment", "5", "--body", "x", "--stdin"}), "y").error(),
            "--body and --stdin are mutually exclusive");
  EXPECT_EQ(tolvo(at({"comment", "5", "--stdin"}), "").error(),
            "comment body is empty; use --body or --stdin");
  EXPECT_EQ(tolvo(at({"comment", "5"})).error(), "comment body is empty; use --body or --stdin");
  // The issue number is also checked before the token lookup, so "five" is named even with no
  // token.
  EXPECT_EQ(tolvo(at({"comment", "five", "--body", "x"})).error(),
            "issue must be a positive integer, got \"five\"");
  EXPECT_EQ(forgejo.requests().size(), 2u);
}

// ---- pull requests ----

TEST_F(Commands, PRCreateBodyPrecedenceAndHead) {
  // Body sources rank --stdin first, then --body-file, then --body, and the base defaults to main.
  forgejo.answer("/api/v1/repos/o/n/pulls", 201, kPR5);
  // home.write returns the new file's path, which is then passed as --body-file.
  auto file = home.write("body.md", "from the file\n");

  auto run = tolvo(at({"pr", "create", "--title", "Add retry", "--body", "B", "--head", "feat/retry"}));
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "#5 Add retry\nhttps://forgejo.example/o/n/pulls/5\n");
  ASSERT_TRUE(tolvo(at({"pr", "create", "--title", "t", "--head", "h", "--base", "dev", "--stdin",
                        "--body-file", file.string(), "--body", "b"}),
                    "from stdin")
                  .status);
  // Without --stdin the file beats --body, and trailing positional words are ignored.
  ASSERT_TRUE(tolvo(at({"pr", "create", "--title", "t", "--head", "h", "--body-file", file.string(),
                        "--body", "b", "extra", "words"}))
                  .status);

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/pulls");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-env");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"base":"main","body":"B","head":"feat/retry","title":"Add retry"})");
  EXPECT_EQ(reqs[1].body, R"({"base":"dev","body":"from stdin","head":"h","title":"t"})");
  EXPECT_EQ(reqs[2].body, R"({"base":"main","body":"from the file\n","head":"h","title":"t"})");

  // An unreadable body file fails before any request, and the path appears twice: in the reading
  // prefix and in the open error.
  auto unreadable = tolvo(at({"pr", "create", "--title", "t", "--head", "h", "--body-file",
                              (home.path() / "missing.md").string()}));
  const std::string missing = (home.path() / "missing.md").string();
  EXPECT_EQ(unreadable.error(),
            "reading " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_EQ(forgejo.requests().size(), 3u);
}

// With no --head the checked-out branch is sent, even in a repository without any commit.
TEST_F(Commands, PRCreateHeadFromTheCurrentBranch) {
  forgejo.answer("/api/v1/repos/o/n/pulls", 201, kPR5);
  TempDir checkout;
  git({"init", "-q", "-b", "main"}, checkout.str());
  git({"checkout", "-q", "-b", "feat/x"}, checkout.str());
  {
    // This scope ends right after the run, so the working directory is back before the test
    // changes into another one below.
    ScopedCwd cwd(checkout.path());
    auto run = tolvo(at({"pr", "create", "--title", "t"}));
    ASSERT_TRUE(run.status) << run.error();
  }
  ASSERT_EQ(forgejo.requests().size(), 1u);
  // base is still the main default, not read from the checkout.
  EXPECT_EQ(forgejo.requests()[0].body, R"({"base":"main","body":"","head":"feat/x","title":"t"})");

  // Outside a checkout, with the repository given: the branch is what fails.
  TempDir elsewhere;
  ScopedCwd cwd(elsewhere.path());
  EXPECT_EQ(tolvo(at({"pr", "create", "--title", "t"})).error(),
            "--head not set and could not determine current branch: exit status 128");
  // Without --repo the repository is settled first.
  EXPECT_EQ(tolvo({"pr", "create", "--title", "t", "--host", forgejo.host()}).error(),
            "--repo not set and could not infer from git remote: git remote get-url origin: exit "
            "status 128");
  EXPECT_EQ(forgejo.requests().size(), 1u);
}

// A 409 is wrapped with "create PR:", while an unparsable 201 reply gives the bare parse message.
TEST_F(Commands, PRCreateFailures) {
  forgejo.answer("/api/v1/repos/o/n/pulls", 409, "{\"message\":\"pull request already exists\"}\n");
  EXPECT_EQ(tolvo(at({"pr", "create", "--title", "t", "--head", "h"})).error(),
            "create PR: Forgejo returned HTTP 409: {\"message\":\"pull request already exists\"}");
  forgejo.answer("/api/v1/repos/o/n/pulls", 201, "<html>");
  EXPECT_EQ(tolvo(at({"pr", "create", "--title", "t", "--head", "h"})).error(),
            "parsing response: invalid character '<' looking for beginning of value");
}

// PR titles over 39 characters become 36 plus "...". Both rows then end where the header's TITLE
// padding does: 39 + 2 and 36 + 3 + 2 are both 41.
TEST_F(Commands, PRListTableAndJSON) {
  const std::string t39(39, 'a'), t40(40, 'b');
  forgejo.answer("/api/v1/repos/o/n/pulls", 200,
                 R"([{"number":5,"title":")" + t39 + R"(","state":"open","html_url":"https://h/5",
                      "user":{"login":"ana"},"head":{"ref":"feat/a"},"base":{"ref":"main"},
                      "created_at":"2026-01-02T03:04:05.123+05:30"},
                     {"number":6,"title":")" + t40 + R"(","state":"closed","html_url":"https://h/6",
                      "user":{"login":"bo"},"head":{"ref":"fix/<b>"},"base":{"ref":"dev"},
                      "created_at":"2026-01-02T03:04:05Z"}])");
  auto table = tolvo(at({"pr", "list", "--state", "closed"}));
  ASSERT_TRUE(table.status) << table.error();
  EXPECT_EQ(table.out, "INDEX  STATE      TITLE" + std::string(36, ' ') + "URL\n" +
                           std::string(90, '-') + "\n" + "5      open       " + t39 +
                           "  https://h/5\n" + "6      closed     " + std::string(36, 'b') +
                           "...  https://h/6\n");

  // The JSON form adds the head and base refs, drops the .123 seconds but keeps +05:30, and
  // escapes <b>.
  auto json = tolvo(at({"pr", "ls", "--json"}));
  ASSERT_TRUE(json.status) << json.error();
  EXPECT_EQ(json.out, R"([
  {
    "number": 5,
    "title": ")" + t39 + R"(",
    "state": "open",
    "author": "ana",
    "head": "feat/a",
    "base": "main",
    "created_at": "2026-01-02T03:04:05+05:30",
    "url": "https://h/5"
  },
  {
    "number": 6,
    "title": ")" + t40 + R"(",
    "state": "closed",
    "author": "bo",
    "head": "fix/\u003cb\u003e",
    "base": "dev",
    "created_at": "2026-01-02T03:04:05Z",
    "url": "https://h/6"
  }
]
)");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // PR lists ask for 20 and default to the open state.
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/pulls?state=closed&limit=20");
  EXPECT_EQ(reqs[1].target, "/api/v1/repos/o/n/pulls?state=open&limit=20");

  forgejo.answer("/api/v1/repos/o/n/pulls", 200, "[]");
  EXPECT_EQ(tolvo(at({"pr", "list"})).out, "No pull requests found.\n");
  EXPECT_EQ(tolvo(at({"pr", "list", "--json"})).out, "[]\n");
  // An error status on the list is reported with its body.
  forgejo.answer("/api/v1/repos/o/n/pulls", 403, "forbidden");
  EXPECT_EQ(tolvo(at({"pr", "list"})).error(), "Forgejo returned HTTP 403: forbidden");
}

// A pull request's comments come from the issues endpoint under the same number.
TEST_F(Commands, PRViewWithComments) {
  forgejo.answer("/api/v1/repos/o/n/pulls/5", 200, kPR5);
  forgejo.answer("/api/v1/repos/o/n/issues/5/comments", 200, kComments);
  // The group's flags work before the sub-command's name too.
  auto run = tolvo({"pr", "--repo", "o/n", "--host", forgejo.host(), "view", "5", "--comments"});
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, std::string("# #5 Add retry (open)\n\n"
                                 "@claude-ops-1 · feat/retry → main · https://forgejo.example/o/n/pulls/5\n\n"
                                 "Closes #4\n") +
                         kRenderedComments);
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/pulls/5");
  EXPECT_EQ(reqs[1].target, "/api/v1/repos/o/n/issues/5/comments?limit=50");

  // Missing author and refs leave their slots empty in the byline, and the state is printed
  // exactly as the reply gives it.
  forgejo.answer("/api/v1/repos/o/n/pulls/6", 200, R"({"number":6,"title":"t","state":"merged"})");
  EXPECT_EQ(tolvo(at({"pr", "view", "6"})).out, "# #6 t (merged)\n\n@ ·  →  · \n\n_(no body)_\n");

  forgejo.answer("/api/v1/repos/o/n/issues/6/comments", 500, "down");
  auto refused = tolvo(at({"pr", "view", "6", "--comments"}));
  EXPECT_EQ(refused.error(), "fetching comments: Forgejo returned HTTP 500: down");
  EXPECT_THAT(refused.out, StartsWith("# #6 t (merged)"));
  // A truncated comment list ends with a "parsing comments" message, unlike the "fetching
  // comments" prefix the HTTP failure above gets.
  forgejo.answer("/api/v1/repos/o/n/issues/6/comments", 200, "[{");
  EXPECT_EQ(tolvo(at({"pr", "view", "6", "--comments"})).error(),
            "parsing comments: unexpected end of JSON input");
}

// The PR number is checked before the repository and the token: these runs have no --repo, no
// checkout and no token.
TEST_F(Commands, PRNumberIsCheckedFirst) {
  TempDir notACheckout;
  ScopedCwd cwd(notACheckout.path());
  ScopedEnv noToken{{"FORGEJO_TOKEN", std::nullopt}};
  for (const char* sub : {"view", "merge", "close"}) {
    // "+0" fails as zero, and a fraction and a leading space are refused as well.
    for (std::string bad : {"abc", "0", "+0", "1.5", " 4"}) {
      auto run = tolvo({"pr", sub, bad, "--host", forgejo.host()});
      EXPECT_EQ(run.error(), "PR number must be a positive integer, got \"" + bad + "\"") << sub;
    }
  }
  // After "--", "-2" reaches the command, and it is refused even without --host.
  EXPECT_EQ(tolvo({"pr", "view", "--", "-2"}).error(),
            "PR number must be a positive integer, got \"-2\"");
  // Next the repository, then the token.
  EXPECT_THAT(tolvo({"pr", "view", "2"}).error(), StartsWith("--repo not set"));
  EXPECT_THAT(tolvo({"pr", "close", "2", "--repo", "o/n"}).error(), StartsWith("no Forgejo token found"));
  EXPECT_TRUE(forgejo.requests().empty());
}

// Merge posts a Do style, squash unless --style is given, and close patches the state. Neither
// reads the reply, so an empty merge body and a close reply of unexpected shape both succeed.
TEST_F(Commands, PRMergeAndClose) {
  forgejo.answer("/api/v1/repos/o/n/pulls/5/merge", 200, "");
  forgejo.answer("/api/v1/repos/o/n/pulls/5", 201, R"({"unexpected":"shape"})");

  auto merged = tolvo(at({"pr", "merge", "5"}));
  ASSERT_TRUE(merged.status) << merged.error();
  EXPECT_EQ(merged.out, "PR #5 merged.\n");
  ASSERT_TRUE(tolvo(at({"pr", "merge", "5", "--style", "fast-forward-only"})).status);
  auto closed = tolvo(at({"pr", "close", "5"}));
  ASSERT_TRUE(closed.status) << closed.error();
  EXPECT_EQ(closed.out, "PR #5 closed.\n");

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/pulls/5/merge");
  EXPECT_EQ(reqs[0].body, R"({"Do":"squash"})");
  EXPECT_EQ(reqs[1].body, R"({"Do":"fast-forward-only"})");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].target, "/api/v1/repos/o/n/pulls/5");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body, R"({"state":"closed"})");

  // Failures carry "merge PR #5:" or "close PR #5:" in front of the HTTP message, with the 403
  // body's newline trimmed.
  forgejo.answer("/api/v1/repos/o/n/pulls/5/merge", 405, "{\"message\":\"not mergeable\"}");
  forgejo.answer("/api/v1/repos/o/n/pulls/5", 403, "no\n");
  EXPECT_EQ(tolvo(at({"pr", "merge", "5"})).error(),
            "merge PR #5: Forgejo returned HTTP 405: {\"message\":\"not mergeable\"}");
  EXPECT_EQ(tolvo(at({"pr", "close", "5"})).error(), "close PR #5: Forgejo returned HTTP 403: no");
}

// Every command takes the slot-aware token: the environment, then the slot's stored token.
TEST_F(Commands, TokenLookupOfEachCommand) {
  forgejo.answer("/api/v1/repos/o/n/issues/4", 200, R"({"number":4})");
  forgejo.answer("/api/v1/repos/o/n/issues", 200, "[]");
  forgejo.answer("/api/v1/repos/o/n/issues/4/comments", 201, R"({"id":1})");
  forgejo.answer("/api/v1/repos/o/n/pulls", 200, "[]");
  forgejo.answer("/api/v1/repos/o/n/pulls/4", 200, R"({"number":4})");
  forgejo.answer("/api/v1/repos/o/n/pulls/4/merge", 200, "");
  // Every command here needs exactly one request once a token is found.
  const std::vector<std::vector<std::string>> commands = {
      {"issue", "view", "4"},
      {"issue", "list"},
      {"comment", "4", "--body", "b"},
      {"pr", "list"},
      {"pr", "view", "4"},
      {"pr", "merge", "4"},
      {"pr", "close", "4"},
      {"issue", "create", "--title", "t"},
      {"pr", "create", "--title", "t", "--head", "h"},
  };
  // With no environment token and no credentials file yet, every command stops at the lookup with
  // one message and sends nothing.
  ScopedEnv noEnvToken{{"FORGEJO_TOKEN", std::nullopt}};
  for (const auto& args : commands) {
    EXPECT_EQ(tolvo(at(args)).error(),
              "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvo forgejo provision --save', or "
              "configure tea")
        << args[0] << " " << args[1];
  }
  ASSERT_TRUE(forgejo.requests().empty());

  // Tokens are stored per slot. TOLVO_SLOT picks tolvo-slot-9, so tok-slot is sent and tok-other
  // never is.
  home.write("credentials.json", R"({"tolvo-slot-9":{"forgejo_token":"tok-slot"},
                                     "tolvo-slot-1":{"forgejo_token":"tok-other"}})");
  // Outputs are not checked here, only the Authorization header each request carried.
  for (const auto& args : commands) tolvo(at(args));
  {
    // Once set again, the environment token wins over the stored one.
    ScopedEnv envToken{{"FORGEJO_TOKEN", "tok-env"}};
    tolvo(at(commands[0]));
  }
  auto reqs = forgejo.requests();
  // One request per command, plus one for the run with the environment token.
  ASSERT_EQ(reqs.size(), commands.size() + 1);
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(reqs[i].header("Authorization"), "token tok-slot") << reqs[i].target;
  }
  EXPECT_EQ(reqs.back().header("Authorization"), "token tok-env");
}

// --help succeeds and writes the long description and examples to the output stream.
TEST_F(Commands, LongHelpAndExamples) {
  auto help = tolvo({"pr", "create", "--help"});
  ASSERT_TRUE(help.status);
  EXPECT_THAT(help.out, HasSubstr("slot's credentials"));
  EXPECT_THAT(help.out, HasSubstr("Examples:\n  tolvo pr create --title"));
  EXPECT_THAT(tolvo({"comment", "--help"}).out, HasSubstr("--stdin <<'EOF'"));
  EXPECT_THAT(tolvo({"issue", "list", "--help"}).out, HasSubstr("tolvo issue list --json"));
}

}  // namespace
}  // namespace tolvo::forgejo
