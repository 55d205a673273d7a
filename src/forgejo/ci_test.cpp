// The ci commands in-process against an HTTPS fake Forgejo, with a stub kubectl that serves
// real zstd-compressed logs: what each request carries, what each command prints, and which
// outcomes are errors.
#include "forgejo/ci.h"

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "cli/command.h"
#include "fakes/fake_forgejo.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "forgejo/commands.h"

namespace tolvo::forgejo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeForgejo;
using testing::ScopedEnv;
using testing::TempDir;

// The outcome of one in-process invocation. error() is empty on success, so a test can compare it
// with "" and still show the message when a call fails.
struct CommandRun {
  Status status;
  std::string out;
  std::string err;
  std::string error() const { return status ? "" : status.error().message(); }
};

// A run record as the server writes it.
std::string runJSON(std::int64_t id, std::int64_t index, const std::string& status,
                    const std::string& ref, const std::string& event = "push",
                    const std::string& title = "t", const std::string& created = "",
                    const std::string& updated = "") {
  // html_url and workflow_id are fixed. created and updated are written only when given, so a
  // record can leave either time unset.
  std::string json = fmt::format(
      R"({{"id":{},"index_in_repo":{},"status":"{}","prettyref":"{}","event":"{}","title":"{}",)"
      R"("html_url":"https://h/runs/{}","workflow_id":"ci.yml")",
      id, index, status, ref, event, title, index);
  if (!created.empty()) json += R"(,"created":")" + created + "\"";
  if (!updated.empty()) json += R"(,"updated":")" + updated + "\"";
  return json + "}";
}

// The total_count/workflow_runs envelope. The task tests reuse it to wrap task records as well.
std::string runsJSON(const std::vector<std::string>& runs) {
  std::string json = R"({"total_count":)" + std::to_string(runs.size()) + R"(,"workflow_runs":[)";
  for (size_t i = 0; i < runs.size(); ++i) json += (i ? "," : "") + runs[i];
  return json + "]}";
}

// run_number is the field that tasksForRun filters on; head_branch and display_title are fixed.
std::string taskJSON(std::int64_t id, std::int64_t run, const std::string& name = "build",
                     const std::string& status = "success") {
  return fmt::format(
      R"({{"id":{},"name":"{}","run_number":{},"head_branch":"main","status":"{}","display_title":"d"}})",
      id, name, run, status);
}

// Each test gets its own fake HTTPS server, an empty HOME and a token in the environment. All of
// these are restored when the fixture is destroyed.
class CI : public ::testing::Test {
 protected:
  FakeForgejo forgejo;
  TempDir home;
  // TLS trust points at the fake's CA file and SSL_CERT_DIR is unset, so requests to the fake
  // verify against that file.
  ScopedEnv env{{"SSL_CERT_FILE", forgejo.caFile()},
                {"SSL_CERT_DIR", std::nullopt},
                {"HOME", home.str()},
                {"FORGEJO_TOKEN", "tok-ci"}};

  // A fresh command tree is built for every call, so flag values from one invocation cannot leak
  // into the next. Stdin is always empty.
  CommandRun tolvo(std::vector<std::string> args) {
    cli::Command root("tolvo", "KOBU tolvo monorepo toolkit");
    addCommands(root);
    std::ostringstream out, err;
    std::istringstream in;
    auto status = cli::execute(root, args, out, err, in);
    return {status, out.str(), err.str()};
  }

  // The arguments followed by --host for the fake and --repo o/n.
  std::vector<std::string> at(std::vector<std::string> args) {
    // The flags go after the given arguments, so positional arguments keep their place.
    args.insert(args.end(), {"--host", forgejo.host(), "--repo", "o/n"});
    return args;
  }

  // This holds the targets of every request the fake has seen in this test, in the order they
  // arrived, across all invocations.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : forgejo.requests()) out.push_back(r.target);
    return out;
  }

  // Calls client methods directly, bypassing flag parsing.
  ciLogsClient client() { return ciLogsClient(forgejo.host(), "o/n", "tok-ci"); }
};

// ---- records and tables ----

TEST(CIDuration, WholeSecondsInTheShortestForm) {
  const auto at = [](const char* text) { return *base::parseRFC3339(text); };
  struct Case {
    const char* created;
    const char* updated;
    const char* want;
  };
  // Worked values: 247 s prints as 4m07s and 3725 s as 1h02m05s. An exact zero difference, even
  // across time zones, prints "-", while 0.4 s prints "0s". Halves round away from zero: +1.5 s
  // gives 2s, and -0.5 s gives -1 s, which prints "-". A difference of -0.4 s rounds to 0s.
  const Case cases[] = {
      {"2026-03-04T10:00:00Z", "2026-03-04T10:04:07Z", "4m07s"},       // 247 s
      {"2026-03-04T10:00:00Z", "2026-03-04T11:02:05Z", "1h02m05s"},    // 3725 s
      {"2026-03-04T10:00:00Z", "2026-03-04T10:00:09Z", "9s"},
      {"2026-03-04T10:00:00Z", "2026-03-04T12:00:00+02:00", "-"},     // the same instant
      {"2026-03-04T10:00:00Z", "2026-03-04T09:59:00Z", "-"},          // ended before it began
      {"2026-03-04T10:00:00Z", "2026-03-04T10:00:00.4Z", "0s"},
      {"2026-03-04T10:00:00Z", "2026-03-04T10:00:01.5Z", "2s"},       // halves round up
      {"2026-03-04T10:00:00.9Z", "2026-03-04T10:00:00.5Z", "0s"},     // 0.4 s early is 0
      {"2026-03-04T10:00:00.5Z", "2026-03-04T10:00:00Z", "-"},        // 0.5 s early is -1
      {"2026-03-04T10:00:00Z", "2026-03-05T10:00:00Z", "24h00m00s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration({.Created = at(c.created), .Updated = at(c.updated)}), c.want)
        << c.created << " " << c.updated;
  }
  // If either time is the zero value, no duration is shown.
  EXPECT_EQ(duration({.Created = at("2026-03-04T10:00:00Z")}), "-");  // update time unset
  EXPECT_EQ(duration({.Updated = at("2026-03-04T10:00:00Z")}), "-");
}

// Leading spaces and a sign are accepted and text after the digits is ignored, so "12abc" gives
// 12.
TEST(CIIndex, ReadsTheNumberAtTheStart) {
  EXPECT_EQ(*parseRunIndex("12abc"), 12);
  EXPECT_EQ(*parseRunIndex("  +7"), 7);
  EXPECT_EQ(*parseRunIndex("-3"), -3);
  struct Case {
    const char* arg;
    const char* error;
  };
  // The error messages are compared verbatim. A leading newline is rejected, and 20 nines exceed
  // the int64 range.
  const Case cases[] = {
      {"abc", "invalid run index \"abc\": expected integer"},
      {"-x", "invalid run index \"-x\": expected integer"},
      {"", "invalid run index \"\": EOF"},
      {"\n5", "invalid run index \"\\n5\": unexpected newline"},
      {"99999999999999999999",
       "invalid run index \"99999999999999999999\": strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseRunIndex(c.arg);
    ASSERT_FALSE(got) << c.arg;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The bucket is the task id mod 256 as two lowercase hex digits. For 1326 = 5*256 + 46, 46 is 2e.
// 5 is zero-padded to 05, 256 wraps to 00, and 511 gives ff.
TEST(CILogPath, BucketIsTheTaskModulo256InHex) {
  EXPECT_EQ(taskLogPath("/data/gitea/actions_log", "o/n", 1326),
            "/data/gitea/actions_log/o/n/2e/1326.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/n", 5), "/p/o/n/05/5.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/n", 256), "/p/o/n/00/256.log.zst");
  EXPECT_EQ(taskLogPath("/p", "o/n", 511), "/p/o/n/ff/511.log.zst");
}

// ---- ci logs: run lists ----

TEST_F(CI, RunTableOfMainByDefault) {
  // t41 has 41 characters, and t40 is its first 40, which fit the title column.
  const std::string t41 = "Make the upload retry on 502 responses ok";
  const std::string t40 = t41.substr(0, 40);
  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200,
                 runsJSON({runJSON(1, 7, "success", "main", "push", "Fix login",
                                   "2026-03-04T10:00:00Z", "2026-03-04T10:04:07Z"),
                           runJSON(2, 123456, "in_progress", "feature/abcdefg", "pull_request", t41,
                                   "2026-03-04T10:00:00Z", "2026-03-04T11:02:05+00:00"),
                           runJSON(3, 8, "failure", "feature/abcdef", "push", t40,
                                   "2026-03-04T10:00:00Z", "2026-03-04T10:00:09Z"),
                           runJSON(4, 9, "waiting", "#42", "pull_request", "",
                                   "2026-03-04T10:00:00Z")}));

  // --task without --logs changes nothing.
  auto run = tolvo(at({"ci", "logs", "--task", "1326", "ignored"}));
  ASSERT_TRUE(run.status) << run.error();
  // The column limits show here. A 14-character ref fits, while the 15-character one is cut to 13
  // characters plus a marker. A 41-character title is cut to 39 plus the marker. A run with no
  // update time shows "-" as its duration.
  EXPECT_EQ(run.out,
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                std::string(100, '-') + "\n" +
                "7      success      4m07s     main           push       Fix login\n"
                "123456 in_progress  1h02m05s  feature/abcde\xe2\x80\xa6 pull_request "
                "Make the upload retry on 502 responses \xe2\x80\xa6\n"
                "8      failure      9s        feature/abcdef push       " + t40 + "\n"
                "9      waiting      -         #42            pull_request \n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  EXPECT_EQ(run.err, "");

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The default ref is refs/heads/main, percent-encoded, with a limit of 20.
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/actions/runs?ref=refs%2Fheads%2Fmain&limit=20");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-ci");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A GET carries neither a Content-Type header nor a body.
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 0u);
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(CI, BranchIsEscapedAsAQueryValue) {
  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200, runsJSON({}));
  auto run = tolvo(at({"ci", "logs", "--branch", "feat/x y&z"}));
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "no runs found\n");
  // Query encoding turns the space into "+" and percent-encodes "/" and "&".
  EXPECT_THAT(targets(), ElementsAre("/api/v1/repos/o/n/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx+y%26z&limit=20"));
}

TEST_F(CI, PullRequestRunsAreBranchRunsThenItsOwnOnce) {
  forgejo.answer("/api/v1/repos/o/n/pulls/42", 200,
                 R"({"number":42,"head":{"ref":"feat/x","sha":"abc"},"base":{"ref":"main"}})");
  // A query with ref answers with the branch's runs; any other query answers with the repo's
  // recent runs, which contain duplicates and near-miss refs.
  forgejo.handle("/api/v1/repos/o/n/actions/runs", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("ref")) {
      res.set_content(runsJSON({runJSON(10, 20, "success", "feat/x"), runJSON(11, 21, "failure", "#42")}),
                      "application/json");
    } else {
      res.set_content(runsJSON({runJSON(12, 22, "running", "#42"), runJSON(11, 21, "failure", "#42"),
                                runJSON(13, 23, "success", "#4"), runJSON(14, 24, "success", "#420"),
                                runJSON(15, 25, "success", "#42"), runJSON(12, 22, "running", "#42")}),
                      "application/json");
    }
  });

  auto runs = client().runsForPR(42, "feat/x");
  ASSERT_TRUE(runs) << runs.error().message();
  std::vector<std::int64_t> ids;
  for (const auto& r : *runs) ids.push_back(r.ID);
  // The branch runs 10 and 11 come first. The recent runs then add only those whose ref is exactly
  // "#42": 11 is not repeated, 12 appears once although listed twice, and "#4" and "#420" are
  // excluded.
  EXPECT_THAT(ids, ElementsAre(10, 11, 12, 15));

  auto run = tolvo(at({"ci", "logs", "--pr", "42"}));
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_THAT(run.out, ::testing::StartsWith("PR #42 \xe2\x86\x92 branch: feat/x\n\nINDEX  STATUS"));
  EXPECT_THAT(run.out, HasSubstr("\n20     success"));
  EXPECT_THAT(run.out, HasSubstr("\n25     success"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("\n23 ")));
  // The direct call makes two requests. The command makes three: the PR lookup, then the same two
  // queries.
  EXPECT_THAT(targets(), ElementsAre("/api/v1/repos/o/n/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=20",
                                     "/api/v1/repos/o/n/actions/runs?limit=50",
                                     "/api/v1/repos/o/n/pulls/42",
                                     "/api/v1/repos/o/n/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=20",
                                     "/api/v1/repos/o/n/actions/runs?limit=50"));

  // An explicit --branch is used as it is, without asking for the PR.
  auto branch = tolvo(at({"ci", "logs", "--pr", "42", "--branch", "other"}));
  ASSERT_TRUE(branch.status) << branch.error();
  EXPECT_THAT(branch.out, ::testing::StartsWith("PR #42 \xe2\x86\x92 branch: other\n\n"));
  // Seven requests means five before plus only the two run queries, with no PR lookup.
  EXPECT_EQ(forgejo.requests().size(), 7u);
}

TEST_F(CI, RunListFailures) {
  forgejo.answer("/api/v1/repos/o/n/pulls/42", 404, "{\"message\":\"not found\"}\n");
  // The PR is looked up even when only a run's tasks are wanted.
  auto pr = tolvo(at({"ci", "logs", "--pr", "42", "--run", "7"}));
  EXPECT_EQ(pr.error(), "fetching PR: HTTP 404: {\"message\":\"not found\"}\n");
  EXPECT_EQ(pr.out, "");
  // Only the PR request is made; the run's tasks are never fetched.
  EXPECT_THAT(targets(), ElementsAre("/api/v1/repos/o/n/pulls/42"));

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The body appears in full in the message, with spaces and newline intact. Decode errors are
  // reported verbatim.
  const Case cases[] = {
      {500, " boom \n", "fetching runs: HTTP 500:  boom \n"},  // the whole body, untrimmed
      {200, "<html>", "fetching runs: invalid character '<' looking for beginning of value"},
      {200, "[]", "fetching runs: json: cannot unmarshal array into Go value of type forgejo.runsResponse"},
      {200, R"({"workflow_runs":[{"id":"7"}]})",
       "fetching runs: json: cannot unmarshal string into field id of type int64"},
  };
  for (const auto& c : cases) {
    forgejo.answer("/api/v1/repos/o/n/actions/runs", c.status, c.body);
    auto run = tolvo(at({"ci", "logs"}));
    EXPECT_EQ(run.error(), c.error) << c.body;
    EXPECT_EQ(run.out, "");
  }

  ScopedEnv noToken{{"FORGEJO_TOKEN", std::nullopt}};
  const size_t before = forgejo.requests().size();
  EXPECT_EQ(tolvo(at({"ci", "logs"})).error(), "no token found; set FORGEJO_TOKEN or configure tea");
  // Without a token, no request reaches the server.
  EXPECT_EQ(forgejo.requests().size(), before);
}

// ---- ci logs: tasks ----

TEST_F(CI, TaskPagesStopAtTheRightPage) {
  // page -> the run numbers of its tasks; a missing page is empty.
  using Pages = std::map<int, std::vector<std::int64_t>>;
  // Helpers that build pages of 50 task run numbers. withLast ends a page with a different run
  // number.
  const auto full = [](std::int64_t run) { return std::vector<std::int64_t>(50, run); };
  const auto withLast = [](std::int64_t run, std::int64_t last) {
    auto page = std::vector<std::int64_t>(49, run);
    page.push_back(last);
    return page;
  };
  struct Case {
    const char* name;
    Pages pages;
    size_t requests;
    size_t kept;
  };
  // Together these cases show the paging rules. Pages hold 50 tasks. A page that is empty or short
  // ends the paging. Paging also ends once the last task on a page is more than 100 below the
  // wanted run: 399 is 101 below 500 and stops, while 400 continues. At most 10 pages are
  // requested. Only tasks of run 500 are kept; in the last case that is 50 + 1 = 51.
  std::vector<Case> cases = {
      {"ten full pages of the run", {}, 10, 500},
      {"first page empty", {{1, {}}}, 1, 0},
      {"short first page", {{1, {500, 499, 500}}}, 1, 2},
      {"past the run by more than 100", {{1, withLast(500, 399)}}, 1, 49},
      {"exactly 100 back goes on", {{1, withLast(500, 400)}, {2, {}}}, 2, 49},
      {"a later page holds the run", {{1, full(520)}, {2, full(500)}, {3, {500, 300}}}, 3, 51},
  };
  // Pages 1 to 12 are all full, so only the 10-page cap can stop the first case.
  for (int p = 1; p <= 12; ++p) cases[0].pages[p] = full(500);

  for (const auto& c : cases) {
    forgejo.handle("/api/v1/repos/o/n/actions/tasks", [&c](const httplib::Request& req, httplib::Response& res) {
      const int page = std::stoi(req.get_param_value("page"));
      std::vector<std::string> tasks;
      auto it = c.pages.find(page);
      if (it != c.pages.end()) {
        for (size_t i = 0; i < it->second.size(); ++i) {
          // page*1000 + i gives every task a distinct id.
          tasks.push_back(taskJSON(page * 1000 + static_cast<std::int64_t>(i), it->second[i]));
        }
      }
      res.set_content(runsJSON(tasks), "application/json");
    });
    const size_t before = forgejo.requests().size();
    auto tasks = client().tasksForRun(500);
    ASSERT_TRUE(tasks) << c.name << ": " << tasks.error().message();
    EXPECT_EQ(tasks->size(), c.kept) << c.name;
    for (const auto& t : *tasks) EXPECT_EQ(t.RunNumber, 500) << c.name;
    auto reqs = forgejo.requests();
    ASSERT_EQ(reqs.size() - before, c.requests) << c.name;
    // Pages are requested in order, starting at 1, with a limit of 50.
    for (size_t i = 0; i < c.requests; ++i) {
      EXPECT_EQ(reqs[before + i].target,
                fmt::format("/api/v1/repos/o/n/actions/tasks?limit=50&page={}", i + 1));
    }
  }
}

TEST_F(CI, RunTaskList) {
  // Task 1330 belongs to run 863 and is filtered out. The others keep their order, and the
  // non-ASCII name prints as is.
  forgejo.answer("/api/v1/repos/o/n/actions/tasks", 200,
                 runsJSON({taskJSON(1330, 863), taskJSON(1326, 862, "build"),
                           taskJSON(1327, 862, "test \xc3\xbc", "failure")}));
  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200,
                 runsJSON({runJSON(99, 862, "failure", "#42", "pull_request", "Add retry")}));

  auto run = tolvo(at({"ci", "logs", "--run", "862"}));
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out,
            "Run 862: failure [#42] Add retry\n\n"
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
            "1326     success      build\n"
            "1327     failure      test \xc3\xbc\n"
            "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  // The tasks are fetched first, then the run is looked up by number for the heading.
  EXPECT_THAT(targets(), ElementsAre("/api/v1/repos/o/n/actions/tasks?limit=50&page=1",
                                     "/api/v1/repos/o/n/actions/runs?run_number=862&limit=1"));

  // A run the lookup cannot find loses only its heading.
  forgejo.answer("/api/v1/repos/o/n/actions/runs", 500, "down");
  auto headless = tolvo(at({"ci", "logs", "--run", "862"}));
  ASSERT_TRUE(headless.status) << headless.error();
  EXPECT_THAT(headless.out, ::testing::StartsWith("TASK_ID  STATUS       NAME\n"));

  auto none = tolvo(at({"ci", "logs", "--run", "5"}));
  ASSERT_TRUE(none.status) << none.error();
  // An empty task list stops before the run lookup.
  EXPECT_EQ(none.out, "no tasks found for run 5\n");

  forgejo.answer("/api/v1/repos/o/n/actions/tasks", 403, "forbidden");
  EXPECT_EQ(tolvo(at({"ci", "logs", "--run", "862"})).error(), "fetching tasks: HTTP 403: forbidden");
}

// ---- ci logs: task logs through kubectl and zstd ----

class CILogs : public CI {
 protected:
  // The stub kubectl lives here along with its call log and the fake pod tree under pod/.
  TempDir stubs;
  // Putting the stubs first shadows any real kubectl. The fallback PATH still lets the real zstd
  // be found when PATH is unset.
  ScopedEnv path{{"PATH", stubs.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};

  void SetUp() override {
    // Records its arguments and serves the file named by its last one from a fake pod tree.
    auto script = stubs.write("kubectl",
                              "#!/bin/sh\n"
                              "printf '%s\\n' \"$*\" >> '" + stubs.str() + "/calls'\n"
                              "for last; do :; done\n"
                              "[ -f '" + stubs.str() + "/pod'\"$last\" ] || { echo \"no such file: $last\" >&2; exit 3; }\n"
                              "exec cat '" + stubs.str() + "/pod'\"$last\"\n");
    // The stub must be executable to be found on PATH.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }

  // Puts `text`, compressed by the real zstd, where the pod keeps the task's log.
  void podLog(const std::string& prefix, std::int64_t task, const std::string& text) {
    // The real zstd compresses the text, so the code under test has to decompress genuine zstd
    // data.
    auto packed = base::runProcess({.argv = {"zstd", "-q", "-c"}, .stdinData = text});
    ASSERT_TRUE(packed && packed->success());
    // Compressed output that equals the input would let a reader that skips decompression pass.
    ASSERT_NE(packed->out, text);
    // The file lands at pod/ followed by the same path the command will ask kubectl to cat.
    stubs.write("pod" + taskLogPath(prefix, "o/n", task), packed->out);
  }

  std::string calls() { return stubs.read("calls"); }
};

TEST_F(CILogs, OneTaskLogPrintedAsItIs) {
  podLog("/logs", 1326, "line 1\nline 2 \xe2\x9c\x93");
  auto run = tolvo(at({"ci", "logs", "--task", "1326", "--logs", "--namespace", "ci", "--deployment",
                       "git", "--container", "web", "--log-prefix", "/logs"}));
  ASSERT_TRUE(run.status) << run.error();
  // A single task's log is printed byte for byte, with no newline added.
  EXPECT_EQ(run.out, "line 1\nline 2 \xe2\x9c\x93");
  // The flags map onto kubectl exec -n, deployment/, -c and the path under the log prefix.
  EXPECT_EQ(calls(), "exec -n ci deployment/git -c web -- cat /logs/o/n/2e/1326.log.zst\n");
  EXPECT_TRUE(forgejo.requests().empty());  // logs need no API call

  // The default flags.
  auto missing = tolvo(at({"ci", "logs", "--task", "1326", "--logs"}));
  EXPECT_EQ(missing.error(),
            "kubectl exec cat /data/gitea/actions_log/o/n/2e/1326.log.zst: exit status 3");
  EXPECT_THAT(calls(), HasSubstr("exec -n dev deployment/forgejo -c forgejo -- cat "
                                 "/data/gitea/actions_log/o/n/2e/1326.log.zst\n"));

  // Bytes that are not zstd make zstd itself fail.
  stubs.write("pod/logs/o/n/2f/1327.log.zst", "plain text, not zstd");
  auto garbled = tolvo(at({"ci", "logs", "--task", "1327", "--logs", "--log-prefix", "/logs"}));
  EXPECT_EQ(garbled.error(), "zstd decompress: exit status 1");
}

TEST_F(CILogs, RunLogsGoOnAfterAFailingTask) {
  forgejo.answer("/api/v1/repos/o/n/actions/tasks", 200,
                 runsJSON({taskJSON(1326, 862, "build"), taskJSON(1327, 862, "lint", "failure"),
                           taskJSON(1328, 862, "test", "running")}));
  podLog("/data/gitea/actions_log", 1326, "build ok\n");
  podLog("/data/gitea/actions_log", 1328, "tests ok");

  auto run = tolvo(at({"ci", "logs", "--run", "862", "--logs"}));
  ASSERT_TRUE(run.status) << run.error();
  // Each log is followed by a newline, so "build ok\n" ends with a blank line. Task 1327 has no
  // file, so only its banner appears on stdout.
  EXPECT_EQ(run.out,
            "=== Task 1326: build [success] ===\nbuild ok\n\n"
            "=== Task 1327: lint [failure] ===\n"
            "=== Task 1328: test [running] ===\ntests ok\n");
  EXPECT_EQ(run.err,
            "  error fetching logs: kubectl exec cat /data/gitea/actions_log/o/n/2f/1327.log.zst: "
            "exit status 3\n");
  // kubectl is still called for every task after the failure.
  EXPECT_EQ(calls(),
            "exec -n dev deployment/forgejo -c forgejo -- cat /data/gitea/actions_log/o/n/2e/1326.log.zst\n"
            "exec -n dev deployment/forgejo -c forgejo -- cat /data/gitea/actions_log/o/n/2f/1327.log.zst\n"
            "exec -n dev deployment/forgejo -c forgejo -- cat /data/gitea/actions_log/o/n/30/1328.log.zst\n");
  // --logs mode makes no run lookup; only the task page is requested.
  EXPECT_THAT(targets(), ElementsAre("/api/v1/repos/o/n/actions/tasks?limit=50&page=1"));
}

TEST_F(CILogs, MissingKubectlIsReported) {
  // The directory does not exist, so kubectl cannot be found at all.
  ScopedEnv noPath{{"PATH", stubs.str() + "/empty"}};
  auto run = tolvo(at({"ci", "logs", "--task", "5", "--logs"}));
  EXPECT_EQ(run.error(), "kubectl exec cat /data/gitea/actions_log/o/n/05/5.log.zst: exec: "
                         "\"kubectl\": executable file not found in $PATH");
}

// ---- ci status ----

TEST_F(CI, StatusEndsWithTheRunsResult) {
  struct Case {
    std::string answer;
    int code;
    std::string out;
    std::string error;
  };
  // Every final status is printed; only success ends without an error. A missing run and an HTTP
  // failure print nothing.
  const Case cases[] = {
      {runsJSON({runJSON(1, 5, "success", "main")}), 200, "success\n", ""},
      {runsJSON({runJSON(1, 5, "failure", "main")}), 200, "failure\n", "run 5: failure"},
      {runsJSON({runJSON(1, 5, "cancelled", "main")}), 200, "cancelled\n", "run 5: cancelled"},
      {runsJSON({runJSON(1, 5, "skipped", "main")}), 200, "skipped\n", "run 5: skipped"},
      {runsJSON({}), 200, "", "fetching run 5: run 5 not found"},
      {"oops", 502, "", "fetching run 5: HTTP 502: oops"},
      // --timeout 0 gives up after the first answer that is not final.
      {runsJSON({runJSON(1, 5, "running", "main")}), 200, "",
       "timed out after 0s waiting for run 5 (last status: running)"},
  };
  for (const auto& c : cases) {
    forgejo.answer("/api/v1/repos/o/n/actions/runs", c.code, c.answer);
    const size_t before = forgejo.requests().size();
    auto run = tolvo(at({"ci", "status", "5", "--timeout", "0"}));
    EXPECT_EQ(run.error(), c.error) << c.answer;
    EXPECT_EQ(run.out, c.out) << c.answer;
    // Failures are reported without the usage text.
    EXPECT_EQ(run.err, c.error.empty() ? "" : "Error: " + c.error + "\n") << c.answer;
    // With --timeout 0, each case makes exactly one request.
    EXPECT_EQ(forgejo.requests().size(), before + 1) << c.answer;
    EXPECT_EQ(forgejo.requests().back().target, "/api/v1/repos/o/n/actions/runs?run_number=5&limit=1");
  }
}

TEST_F(CI, StatusPollsUntilTheRunIsDone) {
  std::mutex mu;
  // The last status stays at the front and repeats. The mutex guards the queue because the handler
  // runs on the server's thread.
  std::deque<std::string> statuses = {"waiting", "running", "running", "success"};
  forgejo.handle("/api/v1/repos/o/n/actions/runs", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(runsJSON({runJSON(1, 12, statuses.front(), "main")}), "application/json");
    if (statuses.size() > 1) statuses.pop_front();
  });
  // "12abc" is parsed as run 12, and a 1 ms interval keeps the polling fast.
  auto run = tolvo(at({"ci", "status", "12abc", "--interval", "1ms"}));
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "success\n");
  // One request is made per queued status: three unfinished answers, then success.
  EXPECT_EQ(forgejo.requests().size(), 4u);
  EXPECT_EQ(forgejo.requests()[0].target, "/api/v1/repos/o/n/actions/runs?run_number=12&limit=1");

  auto bad = tolvo(at({"ci", "status", "abc"}));
  EXPECT_EQ(bad.error(), "invalid run index \"abc\": expected integer");
  EXPECT_EQ(bad.err, "Error: invalid run index \"abc\": expected integer\n");
  // An invalid index makes no request, so the count stays at 4.
  EXPECT_EQ(forgejo.requests().size(), 4u);
}

// Time that passes only when the loop sleeps.
class SteppingClock : public PollClock {
 public:
  std::chrono::steady_clock::time_point now() override { return t_; }
  void sleep(base::Duration d) override {
    sleeps.push_back(d);
    t_ += d;
  }
  std::vector<base::Duration> sleeps;

 private:
  std::chrono::steady_clock::time_point t_{std::chrono::hours(1)};
};

TEST_F(CI, StatusDeadlineIsCheckedAfterEachUnfinishedAnswer) {
  forgejo.answer("/api/v1/repos/o/n/actions/runs", 200, runsJSON({runJSON(1, 5, "running", "main")}));
  SteppingClock clock;
  std::ostringstream out;
  // The interval is 15 s and the timeout 1 min.
  auto done = waitForRun(client(), 5, 15s, 1min, out, clock);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "timed out after 1m0s waiting for run 5 (last status: running)");
  // Polls at 0, 15, 30, 45 and 60 s are not past the deadline; the one at 75 s is.
  EXPECT_EQ(forgejo.requests().size(), 6u);
  // Five sleeps separate six polls.
  EXPECT_EQ(clock.sleeps, std::vector<base::Duration>(5, 15s));
  // A timeout prints nothing to out.
  EXPECT_EQ(out.str(), "");

  SteppingClock other;
  auto hour = waitForRun(client(), 5, 40min, 1h, out, other);
  EXPECT_EQ(hour.error().message(), "timed out after 1h0m0s waiting for run 5 (last status: running)");
  // With a 40 min interval, polls happen at 0, 40 and 80 min; 80 is past the hour, so there are
  // three requests and two sleeps.
  EXPECT_EQ(other.sleeps.size(), 2u);  // 0, 40, 80 min
}

// ---- ci workflow ----

TEST_F(CI, WorkflowList) {
  // Every entry is listed, including a file that is not YAML.
  forgejo.answer("/api/v1/repos/o/n/contents/.forgejo/workflows", 200,
                 R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},
                     {"name":"README","path":".forgejo/workflows/README","type":"file"}])");
  auto run = tolvo(at({"ci", "workflow", "list"}));
  ASSERT_TRUE(run.status) << run.error();
  // The FILE column is padded to 41 characters and the rule is 80 dashes wide.
  EXPECT_EQ(run.out, "FILE                                     PATH\n" + std::string(80, '-') + "\n" +
                         "ci.yml                                   .forgejo/workflows/ci.yml\n"
                         "README                                   .forgejo/workflows/README\n");
  EXPECT_THAT(targets(), ElementsAre("/api/v1/repos/o/n/contents/.forgejo/workflows"));

  forgejo.answer("/api/v1/repos/o/n/contents/.forgejo/workflows", 200, "[]");
  EXPECT_EQ(tolvo(at({"ci", "workflow", "list"})).out, "no workflows found\n");
  forgejo.answer("/api/v1/repos/o/n/contents/.forgejo/workflows", 404, R"({"message":"GetContentsOrList"})");
  EXPECT_EQ(tolvo(at({"ci", "workflow", "list"})).error(),
            R"(listing workflows: HTTP 404: {"message":"GetContentsOrList"})");
}

TEST_F(CI, WorkflowRunDispatchesOnTheRef) {
  // A 204 with an empty body counts as success.
  forgejo.answer("/api/v1/repos/o/n/actions/workflows/ci.yml/dispatches", 204, "");
  auto run = tolvo(at({"ci", "workflow", "run", "ci.yml"}));
  ASSERT_TRUE(run.status) << run.error();
  // Without --ref, the dispatch uses main.
  EXPECT_EQ(run.out, "Dispatched ci.yml on ref \"main\"\n");
  auto tagged = tolvo(at({"ci", "workflow", "run", "ci.yml", "--ref", "v1.2 \"rc\"<x>"}));
  ASSERT_TRUE(tagged.status) << tagged.error();
  // Quotes inside the ref are backslash-escaped in the printed form.
  EXPECT_EQ(tagged.out, "Dispatched ci.yml on ref \"v1.2 \\\"rc\\\"<x>\"\n");

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/actions/workflows/ci.yml/dispatches");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-ci");
  // A POST carries Content-Type along with Authorization and Accept.
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"ref":"main"})");
  EXPECT_EQ(reqs[1].body, R"({"ref":"v1.2 \"rc\"\u003cx\u003e"})");

  forgejo.answer("/api/v1/repos/o/n/actions/workflows/nope.yml/dispatches", 404, "no such workflow\n");
  auto missing = tolvo(at({"ci", "workflow", "run", "nope.yml"}));
  EXPECT_EQ(missing.error(), "dispatching workflow: HTTP 404: no such workflow\n");
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace tolvo::forgejo
