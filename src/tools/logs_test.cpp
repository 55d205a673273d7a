#include "tools/logs.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/recording_server.h"
#include "tools/commands.h"

namespace tolvo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kQueryPath = "/loki/api/v1/query_range";
// Real Loki time stamps are ~1.7e18 ns: neighbours one nanosecond apart only stay apart in
// 64-bit integers, not in doubles.
constexpr std::int64_t kT0 = 1'700'000'000'123'456'789;
const LokiTime kNow{std::chrono::nanoseconds(kT0)};

struct Stream {
  base::Json labels;
  std::vector<std::pair<std::string, std::string>> values;  // time stamp, line
};

std::string lokiBody(const std::vector<Stream>& streams) {
  base::Json result = base::Json::array();
  for (const auto& s : streams) {
    base::Json values = base::Json::array();
    for (const auto& [ts, line] : s.values) values.push_back({ts, line});
    result.push_back({{"stream", s.labels}, {"values", values}});
  }
  return base::toJSON(base::Json{{"status", "success"},
                                 {"data", {{"resultType", "streams"}, {"result", result}}}});
}

std::string ts(std::int64_t offset) { return std::to_string(kT0 + offset); }

// One query parameter of a request target, decoded the way a form is.
std::string param(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::istringstream pairs(target.substr(q + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string raw = pair.substr(eq + 1), out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') out += ' ';
      else if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += raw[i];
    }
    return out;
  }
  return "";
}

// Holds a handler until the test lets it go (or half a minute passes), like a Loki that hangs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};

  // Counts the caller as held before `then` runs, so whatever `then` sets off already sees it.
  void hold(const std::function<void()>& then = [] {}) {
    ++waiting;
    then();
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return open; });
    --waiting;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

struct LogsRun {
  Status status;
  std::string out, err;
};

class LogsTest : public ::testing::Test {
 protected:
  LogsTest() { runtime.now = [] { return kNow; }; }
  ~LogsTest() override { gate.release(); }

  // `tolvo logs <args> --loki-url <fake>` in-process with this test's runtime.
  LogsRun run(std::vector<std::string> args) {
    cli::Command root("tolvo", "test tree");
    addCommands(root);
    root.child("logs")->run(logsCommand(runtime));
    args.insert(args.begin(), "logs");
    args.insert(args.end(), {"--loki-url", loki.url()});
    std::ostringstream out, err;
    std::istringstream in;
    auto status = cli::execute(root, args, out, err, in);
    return {status, out.str(), err.str()};
  }

  void answer(std::string body, int status = 200) {
    loki.answer(kQueryPath, {status, std::move(body), "application/json"});
  }

  // The gate outlives the server, whose stop waits for the handlers that were held.
  Gate gate;
  testing::RecordingServer loki;
  LogsRuntime runtime;
};

TEST_F(LogsTest, SelectorsAndFiltersReachLoki) {
  struct Case {
    std::vector<std::string> args;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{"--pod", "forgejo-0"}, R"({pod="forgejo-0"})"},
      {{"--pod", "kube-slot-.*"}, R"({pod=~"kube-slot-.*"})"},
      {{"--pod", "a.b"}, R"({pod=~"a.b"})"},
      {{"--pod", "web_1-x"}, R"({pod="web_1-x"})"},
      {{"--namespace", "agents", "--container", "agent", "--grep", "error"},
       R"({namespace="agents", container="agent"} |~ "error")"},
      {{"-c", "c", "-p", "p", "-n", "n"}, R"({namespace="n", pod="p", container="c"})"},
      {{"-n", "agents", "--grep", R"(\d+)"}, R"({namespace="agents"} |~ "\\d+")"},
      {{"-n", R"(a"b\c)"}, R"({namespace="a\"b\\c"})"},
      {{"-c", "tab\there"}, R"({container="tab\there"})"},
  };
  answer(lokiBody({}));
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_EQ(param(loki.requests().back().target, "query"), c.query);
  }
  // Every regular-expression character alone makes the pod a pattern.
  for (char ch : std::string(".*+?[](){}|^$")) {
    const std::string pod = std::string("p") + ch;
    auto r = run({"--pod", pod});
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_EQ(param(loki.requests().back().target, "query"), "{pod=~\"" + pod + "\"}") << ch;
  }
}

TEST_F(LogsTest, RequestIsByteForByte) {
  answer(lokiBody({}));
  auto r = run({"-n", "agents", "-p", "kube-slot-.*", "--grep", "a b", "--limit", "5",
                "--since", "1h30m"});
  ASSERT_TRUE(r.status) << r.err;
  auto reqs = loki.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target,
            "/loki/api/v1/query_range?direction=forward&end=1700000000123456789&limit=5"
            "&query=%7Bnamespace%3D%22agents%22%2C+pod%3D~%22kube-slot-.%2A%22%7D+%7C~+%22a+b%22"
            "&start=1699994600123456789");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(LogsTest, BadInputFailsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Labels are checked first, then the duration, then the pattern.
      {{"--since", "1d", "--grep", "("},
       "at least one of --namespace, --pod, or --container is required"},
      {{"-n", "x", "--since", "1d", "--grep", "("},
       R"(invalid duration "1d" (use e.g. 15m, 1h, 2h30m): time: unknown unit "d" in duration "1d")"},
      {{"-n", "x", "--since", "15"},
       R"(invalid duration "15" (use e.g. 15m, 1h, 2h30m): time: missing unit in duration "15")"},
      {{"-n", "x", "--grep", "(unclosed"}, "invalid --grep regex: missing ): (unclosed"},
      {{"-n", "x", "--grep", "a**"}, "invalid --grep regex: bad repetition operator: **"},
  };
  answer(lokiBody({}));
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\n"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(loki.requests().empty());
}

TEST_F(LogsTest, StreamsMergeInTimeOrderWithPrefixes) {
  answer(lokiBody({
      {{{"pod", "p1"}, {"container", "c1"}},
       {{ts(1), "a1\n\n"}, {ts(3), "a3\r\n"}, {ts(5), "a5"}}},
      {{{"pod", "p2"}, {"container", "c2"}}, {{ts(1), "b1"}, {ts(2), "b2"}, {ts(3), "b3"}}},
      {base::Json::object(), {{ts(4), "bare"}}},
      {{{"app", "x"}}, {{ts(4), "other labels only"}}},
      {{{"pod", "p4"}}, {{ts(6), "pod only"}, {"not-a-number", "epoch"}}},
      {{{"container", "c5"}, {"Pod", "wrong case"}}, {{ts(7), "container only"}}},
  }));
  auto r = run({"-n", "x"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out,
            "[p4][] epoch\n"
            "[p1][c1] a1\n"
            "[p2][c2] b1\n"
            "[p2][c2] b2\n"
            "[p1][c1] a3\r\n"
            "[p2][c2] b3\n"
            "bare\n"
            "other labels only\n"
            "[p1][c1] a5\n"
            "[p4][] pod only\n"
            "[][c5] container only\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(LogsTest, EqualTimeStampsKeepStreamOrderInBulk) {
  // Enough lines that an unstable sort would shuffle them.
  std::vector<std::pair<std::string, std::string>> a, b;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    b.emplace_back(ts(0), "b" + std::to_string(i));
    a.emplace_back(ts(0), "a" + std::to_string(i));
  }
  for (const auto& v : {a, b}) {
    for (const auto& [t, line] : v) want += line + "\n";
  }
  answer(lokiBody({{base::Json::object(), a}, {base::Json::object(), b}}));
  auto r = run({"-n", "x"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, want);
}

TEST_F(LogsTest, GrepTestsThePrintedLinePrefixIncluded) {
  answer(lokiBody({
      {{{"pod", "p"}, {"container", "c"}}, {{ts(1), "error one"}, {ts(2), "fine"}}},
      {base::Json::object(), {{ts(3), "error bare"}}},
  }));
  auto r = run({"-n", "x", "--grep", "error"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, "[p][c] error one\nerror bare\n");

  r = run({"-n", "x", "--grep", "^error"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, "error bare\n");

  // Loki had lines, the filter dropped them all: nothing is printed, not "No logs found.".
  r = run({"-n", "x", "--grep", "nomatch"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(LogsTest, EmptyResultSaysSo) {
  for (const auto& body : {lokiBody({}), std::string(R"({"data":{"result":null}})"),
                                 lokiBody({{{{"pod", "p"}}, {}}})}) {
    answer(body);
    auto r = run({"-n", "x"});
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_EQ(r.out, "No logs found.\n") << body;
  }
}

TEST_F(LogsTest, LimitKeepsTheOldestLinesOfTheWindow) {
  // Loki's side of the contract: forward direction gives the oldest `limit` lines.
  loki.handle(kQueryPath, [](const httplib::Request& req, httplib::Response& res) {
    const auto limit = std::stoul(req.get_param_value("limit"));
    std::vector<std::pair<std::string, std::string>> values;
    for (int i = 0; i < 100; ++i) values.emplace_back(ts(-100 + i), "line " + std::to_string(i));
    if (req.get_param_value("direction") == "forward") values.resize(limit);
    else values.erase(values.begin(), values.end() - static_cast<long>(limit));
    res.set_content(lokiBody({{{{"pod", "p"}}, values}}), "application/json");
  });
  auto r = run({"-n", "x", "--limit", "5"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, "[p][] line 0\n[p][] line 1\n[p][] line 2\n[p][] line 3\n[p][] line 4\n");
}

TEST_F(LogsTest, FailedQueriesReportTheirCause) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // the start of the message
  };
  const std::vector<Case> cases = {
      {500, "  boom\n\n", "loki HTTP 500: boom"},
      {204, "", "loki HTTP 204: "},
      {200, "not json", "parsing response: invalid character 'o' in literal null"},
      {200, R"({"data":{"result":[{"values":[["1",2]]}]}})",
       "parsing response: json: cannot unmarshal number"},
      {200, R"({"data":{"result":{"a":1}}})", "parsing response: json: cannot unmarshal object"},
  };
  for (const auto& c : cases) {
    answer(c.body, c.status);
    auto r = run({"-n", "x"});
    ASSERT_FALSE(r.status) << c.body;
    EXPECT_THAT(r.status.error().message(), StartsWith(c.error)) << c.body;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LogsTest, UnreachableLokiAndBadURL) {
  // A port that was free a moment ago: nothing listens there.
  std::string deadURL;
  {
    testing::RecordingServer gone;
    deadURL = gone.url();
  }
  cli::Command root("tolvo", "test tree");
  addCommands(root);
  root.child("logs")->run(logsCommand(runtime));
  std::ostringstream out, err;
  std::istringstream in;
  auto st = cli::execute(root, {"logs", "-n", "x", "--loki-url", deadURL}, out, err, in);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("loki request: Get \"" + deadURL + "/loki/api/v1/query_range?"));

  // The URL parser's own words, with nothing in front.
  st = cli::execute(root, {"logs", "-n", "x", "--loki-url", "http://loki:port"}, out, err, in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "parse \"http://loki:port/loki/api/v1/query_range\": invalid port \":port\" after host");
}

// --follow: the command runs until its stop token fires; each poll's window starts where the
// previous one ended, a failed poll is a warning, and a hanging request does not hold the end.
class FollowTest : public LogsTest {
 protected:
  FollowTest() {
    runtime.pollInterval = 5ms;
    // Each reading of the clock is the next tick, two seconds on.
    runtime.now = [this] { return kNow + 2s * clockReads++; };
    runtime.stop = stopper.get_token();
  }

  // Answers the requests in turn; the one after the last answer stops the command and hangs.
  void script(std::vector<testing::CannedAnswer> answers) {
    loki.handle(kQueryPath, [this, answers](const httplib::Request&, httplib::Response& res) {
      const size_t n = served++;
      if (n < answers.size()) {
        res.status = answers[n].status;
        res.set_content(answers[n].body, "application/json");
        return;
      }
      gate.hold([this] { stopper.request_stop(); });
      res.set_content(lokiBody({}), "application/json");
    });
  }

  std::vector<std::pair<std::string, std::string>> windows() {
    std::vector<std::pair<std::string, std::string>> w;
    for (const auto& r : loki.requests()) w.emplace_back(param(r.target, "start"), param(r.target, "end"));
    return w;
  }

  std::atomic<int> clockReads{0};
  std::atomic<size_t> served{0};
  std::stop_source stopper;
};

TEST_F(FollowTest, PollsSharedWindowsUntilStoppedWhileARequestHangs) {
  const base::Json pod = {{"pod", "p"}, {"container", "c"}};
  script({
      {200, lokiBody({{pod, {{ts(-5), "first"}}}})},
      {200, lokiBody({{pod, {{ts(1), "poll one b"}}}, {pod, {{ts(0), "poll one a"}}}})},
      {500, "loki is down\n"},
      {200, lokiBody({})},
      {200, lokiBody({{pod, {{ts(5'000'000'000), "poll four"}}}})},
  });
  auto r = run({"-n", "x", "-f", "--since", "1m"});
  ASSERT_TRUE(r.status) << r.err;
  // The command came back while Loki still held the last request.
  EXPECT_EQ(gate.waiting.load(), 1);

  EXPECT_EQ(r.out, "[p][c] first\n[p][c] poll one a\n[p][c] poll one b\n[p][c] poll four\n");
  EXPECT_EQ(r.err, "loki poll error: loki HTTP 500: loki is down\n");
  const std::string t0 = ts(0), t1 = ts(2'000'000'000), t2 = ts(4'000'000'000),
                    t3 = ts(6'000'000'000), t4 = ts(8'000'000'000), t5 = ts(10'000'000'000);
  // The failed window (t2, t3) is not asked for again.
  EXPECT_THAT(windows(), ElementsAre(std::pair{ts(-60'000'000'000), t0}, std::pair{t0, t1},
                                     std::pair{t1, t2}, std::pair{t2, t3}, std::pair{t3, t4},
                                     std::pair{t4, t5}));
  for (const auto& req : loki.requests()) EXPECT_EQ(param(req.target, "query"), "{namespace=\"x\"}");
}

TEST_F(FollowTest, EmptyFirstWindowPrintsNothingAndKeepsPolling) {
  script({{200, lokiBody({})}, {200, lokiBody({{{{"pod", "p"}}, {{ts(1), "later"}}}})}});
  auto r = run({"-n", "x", "--follow"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.out, "[p][] later\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(windows().at(1).first, ts(0));
}

TEST_F(FollowTest, FirstQueryFailureEndsTheCommand) {
  script({{500, "down"}});
  auto r = run({"-n", "x", "--follow"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "loki HTTP 500: down");
  EXPECT_EQ(loki.requests().size(), 1u);
}

// The real way out: SIGINT or SIGTERM, delivered while a poll hangs, ends the command cleanly.
TEST_F(FollowTest, SignalEndsFollowCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    runtime.stop.reset();
    auto n = std::make_shared<std::atomic<size_t>>(0);
    loki.handle(kQueryPath, [this, n, sig](const httplib::Request&, httplib::Response& res) {
      // The first poll comes after the watcher is in place, so the signal cannot kill us.
      if ((*n)++ == 1) gate.hold([sig] { ::kill(::getpid(), sig); });
      res.set_content(lokiBody({{{{"pod", "p"}}, {{ts(0), "hello"}}}}), "application/json");
    });
    auto r = run({"-n", "x", "-f"});
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_EQ(gate.waiting.load(), 1) << "returned only after Loki answered";
    EXPECT_EQ(r.out, "[p][] hello\n");
    EXPECT_EQ(r.err, "");
    gate.release();
    // Let the held handler finish before the next round reuses the gate.
    while (gate.waiting.load() != 0) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(gate.mu);
    gate.open = false;
  }
}

}  // namespace
}  // namespace tolvo::tools
