/*
 * Tests pi frame parsing and the pi-rpc backend end to end, using shell scripts written into a
 * temporary directory and started through newPiRPCBackend. LogLines collects the backend's log
 * under a mutex, so a test can wait for a line the read loop writes on its own thread. eventually
 * polls state such as isStreaming for about ten seconds. The scripts record what they receive in
 * files, which fileLines reads back after close so every line the backend wrote is present. The
 * cases cover prompt and steer routing, start-up failures, a child that ignores its closed input,
 * and an overlong output line.
 */
#include "agent/pi_backend.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/tempdir.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The backend's log, readable while its read loop still writes to it.
class LogLines {
 public:
  // The sink captures this, so the LogLines must outlive every backend holding it; each test
  // declares it before the backend, so it is destroyed last. Every appended line wakes all
  // waiters.
  LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Returns a copy, so callers can iterate it while the read loop keeps appending.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The predicate rescans every line on each wake, so a line logged before the call also counts;
  // false once the limit (10s by default) passes.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  // mutable so the const lines() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A stand-in for the pi program: a shell script with the given body.
std::string stubPi(const TempDir& dir, const std::string& body) {
  // owner_all gives the owner read, write and execute, so spawnPi can exec the file; the shebang
  // has /bin/sh run it.
  auto path = dir.write("pi", "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// Splits on '\n' only, and text after the last newline is dropped. A file the script never wrote
// gives an empty list, so the check then fails on content rather than erroring.
std::vector<std::string> fileLines(const TempDir& dir, const std::string& name) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir.path() / name)) return out;
  std::string text = dir.read(name), line;
  for (char c : text) {
    if (c == '\n') out.push_back(std::exchange(line, ""));
    else line += c;
  }
  return out;
}

// 500 tries 20ms apart, about 10s, then one final check.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The first case shows the surrounding blank and the trailing \r ignored, an unknown key skipped
// and success read as false; the second shows a null success treated as absent. The loop covers
// non-objects, wrong types and trailing text.
TEST(PiFrame, ReadsTheFiveKeysAndRefusesWrongTypes) {
  EXPECT_EQ(parsePiFrame(" {\"type\":\"response\",\"id\":\"req_1\",\"command\":\"steer\","
                         "\"success\":false,\"error\":\"busy\",\"more\":[1]}\r"),
            (piFrame{.type = "response", .id = "req_1", .command = "steer", .error = "busy"}));
  EXPECT_EQ(parsePiFrame(R"({"type":"ready","success":null})"), piFrame{.type = "ready"});
  for (const char* line : {"", "not json", "[1]", "null", R"({"type":5})", R"({"id":{}})",
                           R"({"type":"ready","success":"yes"})", R"({"type":"ready"} x)"}) {
    EXPECT_EQ(parsePiFrame(line), std::nullopt) << line;
  }
}

TEST(PiBackend, PromptsWhileIdleSteersWhileWorkingAndLogsWhatTheAgentSays) {
  TempDir dir;
  const std::string got = (dir.path() / "got").string();
  // The script saves its argv, sends two ready frames, a non-JSON line and a frame whose success
  // is a string. It then appends each input line to got and answers a prompt with an accepted
  // response plus agent_start, and a steer with a rejected response plus agent_end.
  const std::string pi = stubPi(dir, R"(echo "$@" > ')" + (dir.path() / "args").string() + R"('
echo '{"type":"ready"}'
echo '{"type":"ready"}'
echo 'not json'
echo '{"type":"response","command":"x","id":"q","success":"yes"}'
while IFS= read -r line; do
  printf '%s\n' "$line" >> ')" + got + R"('
  case "$line" in
    *'"type":"prompt"'*) echo '{"type":"response","command":"prompt","id":"a","success":true}'
                         echo '{"type":"agent_start"}' ;;
    *'"type":"steer"'*) echo '{"type":"response","command":"steer","id":"b","success":false,"error":"busy"}'
                        echo '{"type":"agent_end"}' ;;
  esac
done
)");
  LogLines log;
  // Returns only after the first ready frame has been read.
  auto backend = newPiRPCBackend(pi, {"--provider", "p", "--model", "m"}, log.sink());
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto& b = **backend;
  // This is the last of the four early lines, so once it is seen the snapshot below holds all of
  // them; raw lines are logged with a "pi> " prefix and a newline.
  EXPECT_TRUE(log.waitFor("pi> (unparseable frame) {\"type\":\"response\",\"command\":\"x\","
                          "\"id\":\"q\",\"success\":\"yes\"}\n"));
  EXPECT_THAT(log.lines(), Contains("pi> (unparseable frame) not json\n"));
  // The second "ready" is only logged.
  const auto early = log.lines();
  EXPECT_EQ(std::count(early.begin(), early.end(), "pi> {\"type\":\"ready\"}\n"), 2);
  // echo joins argv with spaces; --mode rpc comes before the caller's arguments.
  EXPECT_THAT(fileLines(dir, "args"), ElementsAre("--mode rpc --provider p --model m"));

  EXPECT_FALSE(b.isStreaming());
  // An action_run while idle is not sent at all; only dispatch and matrix_message go out as
  // prompts, which the got file confirms below.
  b.route("action_run", R"({"event":"action_run","title":"CI","branch":"main","status":"failure"})");
  b.route("dispatch", R"({"event":"dispatch","intent":"fix <it>"})");
  // streaming turns on only when the script's agent_start reaches the read loop. The log below
  // names the response's id "a", not the request's req_1.
  ASSERT_TRUE(eventually([&] { return b.isStreaming(); }));
  EXPECT_TRUE(log.waitFor("pi prompt [a] accepted\n"));
  // While streaming, any event type goes out as a steer.
  b.route("action_run", R"({"event":"action_run","title":"CI","branch":"main","status":"failure"})");
  EXPECT_TRUE(log.waitFor("pi steer [b] REJECTED: busy\n"));
  // The agent_end that follows the steer's rejection returns the backend to idle.
  ASSERT_TRUE(eventually([&] { return !b.isStreaming(); }));
  EXPECT_THAT(log.lines(), Contains("pi> {\"type\":\"agent_start\"}\n"));

  // Closing the script's input ends its read loop, so it exits by itself within the kill limit.
  ASSERT_TRUE(b.close().has_value());
  // The idle CI event sent nothing; the dispatch went as a prompt, the later CI event as a steer.
  EXPECT_THAT(fileLines(dir, "got"),
              ElementsAre(R"({"id":"req_1","type":"prompt","message":"[Dispatch] fix \u003cit\u003e"})",
                          R"({"id":"req_2","type":"steer","message":"[CI notification] CI on branch \"main\": failure"})"));
  // It left when its input closed: not killed.
  EXPECT_THAT(log.lines(), Not(Contains(::testing::StartsWith("pi did not exit"))));
  // After close, writes fail and are logged; nothing else happens.
  b.route("dispatch", R"({"event":"dispatch","intent":"late"})");
  // The failed write still used the next id, req_3.
  EXPECT_THAT(log.lines(), Contains(::testing::StartsWith("pi prompt [req_3] write: ")));
  EXPECT_TRUE(b.close().has_value());
}

// On either failure newPiRPCBackendWithProc closes the backend before returning the error; the
// timeout message formats the ready limit, here 200ms.
TEST(PiBackend, StartUpFailures) {
  struct Case {
    std::string name, script, error;
  };
  const std::vector<Case> cases = {
      {"exits before ready", "echo '{\"type\":\"hello\"}'\nexit 0\n",
       "pi process exited before sending ready"},
      {"never ready", "while IFS= read -r line; do :; done\n",
       "timed out after 200ms waiting for pi ready frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogLines log;
    // Only ready is shortened; kill keeps its 3s default.
    auto backend = newPiRPCBackend(stubPi(dir, c.script), {}, log.sink(), {.ready = 200ms});
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().message(), c.error);
    // Both children leave when their input closes, so neither is killed.
    EXPECT_THAT(log.lines(), Not(Contains(::testing::StartsWith("pi did not exit"))));
  }

  TempDir dir;
  // An empty sink; spawnPi's error starts with "starting <binary>: ".
  auto missing = newPiRPCBackend((dir.path() / "no-such-pi").string(), {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("starting " + (dir.path() / "no-such-pi").string() + ": "));
}

// exec makes sleep the child itself: it never reads its input and ignores the close, so after the
// 200ms kill limit close takes the kill path.
TEST(PiBackend, AChildThatIgnoresItsClosedInputIsKilled) {
  TempDir dir;
  LogLines log;
  auto backend = newPiRPCBackend(stubPi(dir, "echo '{\"type\":\"ready\"}'\nexec sleep 60\n"), {},
                                 log.sink(), {.ready = 10s, .kill = 200ms});
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  ASSERT_TRUE(log.waitFor("pi> {\"type\":\"ready\"}\n"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*backend)->close().has_value());
  // Generous: only a close that waited for the whole sleep would miss this.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_THAT(log.lines(), Contains(::testing::StartsWith("pi did not exit on stdin close; killing pid ")));
}

// The script writes one line of 1,100,000 'a' bytes, more than the read loop accepts. The read
// loop logs the scanner error and stops reading, yet close still succeeds because the script exits
// when its input closes.
TEST(PiBackend, AnOverlongLineEndsReading) {
  TempDir dir;
  LogLines log;
  auto backend = newPiRPCBackend(
      stubPi(dir, "echo '{\"type\":\"ready\"}'\nhead -c 1100000 /dev/zero | tr '\\0' a\necho\n"
                  "while IFS= read -r line; do :; done\n"),
      {}, log.sink());
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  EXPECT_TRUE(log.waitFor("pi stdout scanner: token too long\n"));
  EXPECT_TRUE((*backend)->close().has_value());
}

}  // namespace
}  // namespace tolvo::agent
