/*
 * Tests event rendering, the event pipe and the on-dispatch command against real named pipes in
 * temporary folders, collecting diagnostics instead of printing them. Rendering tests compare
 * exact text for each event kind. Pipe tests leave the pipe without a reader, open one, or fill it
 * to imitate a reader that stopped, and then read bytes back to check that messages arrive whole
 * and in order. Router tests give the on-dispatch command a marker file to write, so the file's
 * existence shows whether a command ran, and waitIdle bounds every wait so a busy thread cannot
 * hang a test.
 */
#include "agent/claude_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/collected_lines.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- rendering -----------------------------------------------------------------------------

TEST(RenderWakeupText, EveryKindOfEvent) {
  // Each case pairs a raw body with the exact text expected; bodies stay raw so the unknown-kind
  // cases can check that the body comes back byte for byte, spacing included.
  struct Case {
    std::string body, text;
  };
  const Case cases[] = {
      {R"({"event":"dispatch","intent":"fix the build","issue":12})", "[Dispatch] fix the build"},
      {R"({"event":"dispatch","intent":"answer","matrix_room_id":"!r:kobu.dev"})",
       "[Dispatch] answer\nMatrix room: !r:kobu.dev"},
      {R"({"event":"action_run","title":"CI","branch":"main","status":"failure","run_url":"https://f.example/r/7"})",
       "[CI notification] CI on branch \"main\": failure\nhttps://f.example/r/7"},
      {R"({"event":"action_run","title":"Deploy","branch":"feat/\"x\"\n","status":"success"})",
       "[CI notification] Deploy on branch \"feat/\\\"x\\\"\\n\": success"},
      {R"({"event":"issue_comment","user":"alice","comment":"please look\nat this"})",
       "[Issue comment from alice]\nplease look\nat this"},
      {R"({"event":"matrix_message","user":"@bob:kobu.dev","comment":"hi"})",
       "[Matrix message from @bob:kobu.dev]\nhi"},
      {R"({"event":"matrix_message","user":"@bob:kobu.dev","comment":"hi","matrix_room_id":"!q:kobu.dev"})",
       "[Matrix message from @bob:kobu.dev]\nhi\nMatrix room: !q:kobu.dev"},
      {R"({"event":"pull_request_closed","title":"Add X","status":"merged"})", "[PR merged] Add X"},
      // Unknown kinds show the whole raw body on the next line.
      {R"({"event":"restart",  "message":"pull and restart"})",
       "[Wakeup event: restart]\n{\"event\":\"restart\",  \"message\":\"pull and restart\"}"},
      {"not json at all", "[Wakeup event: ]\nnot json at all"},
      {"", "[Wakeup event: ]\n"},
      // A key of the wrong type is empty; the other keys still count.
      {R"({"event":"issue_comment","user":"bob","comment":7})", "[Issue comment from bob]\n"},
      {R"({"event":"dispatch","intent":["x"]})", "[Dispatch] "},
  };
  // The body is streamed after a mismatch so the failing case is named in the report.
  for (const auto& c : cases) EXPECT_EQ(renderWakeupText(c.body), c.text) << c.body;
}

TEST(FormatStreamJSONMessage, OneLineByteForByte) {
  EXPECT_EQ(formatStreamJSONMessage(
                R"({"event":"issue_comment","user":"a<b>","comment":"said \"hi\" & left\n\tbye"})"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":"
            "\"[Issue comment from a\\u003cb\\u003e]\\nsaid \\\"hi\\\" \\u0026 left\\n\\tbye\"}}\n");
}

// ---- the event pipe and the on-dispatch command ------------------------------------------

using Lines = testing::CollectedLines;

// A named pipe in a temporary folder, and the read end a test may open on it.
struct Fifo {
  // Declared before path because members are initialised in declaration order, and path is built
  // from the folder.
  TempDir dir;
  std::string path = dir.str() + "/events";
  int reader = -1;

  // Mode 0600 leaves the pipe readable and writable by its owner only.
  Fifo() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  ~Fifo() {
    if (reader >= 0) ::close(reader);
  }
  void openReader() {
    // Opening the read end non-blocking succeeds with no writer present, so a test can hold a
    // reader without a second thread; this open reader is what lets tryWriteEventPipe's own
    // non-blocking open succeed.
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  // Fills the pipe until a writer would block; the reader must be open.
  size_t fill() {
    // The write end is non-blocking, so once the pipe is full, write returns -1 with EAGAIN and
    // the loop ends instead of waiting.
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(w, 0);
    const std::string chunk(4096, 'f');
    size_t total = 0;
    for (ssize_t n; (n = ::write(w, chunk.data(), chunk.size())) > 0;) total += static_cast<size_t>(n);
    ::close(w);
    // The count tells a later read how many filler bytes come before the router's messages.
    return total;
  }
  // Reads until `n` bytes arrived (or 30 seconds passed).
  std::string read(size_t n) {
    std::string out;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      // Polling with a 100 ms limit lets the 30-second deadline be rechecked even when nothing
      // arrives.
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // Asking for no more than is still missing leaves any later bytes in the pipe; on timeout
      // the shorter string is returned, so the caller's comparison fails instead of hanging.
      ssize_t got = ::read(reader, buf, std::min(sizeof buf, n - out.size()));
      if (got > 0) out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
};

std::string dispatchBody(const std::string& intent) {
  // The intent is pasted into the JSON unescaped, so callers pass only plain text such as "go" or
  // a run of one letter.
  return R"({"event":"dispatch","intent":")" + intent + R"(","issue":3,"repo":"o/r"})";
}

TEST(TryWriteEventPipe, NeedsAReader) {
  Fifo fifo;
  // The cases run in order: an empty path, a missing path (the open has no O_CREAT, so nothing is
  // created), a pipe without a reader (refused at once), and finally one with a reader.
  EXPECT_FALSE(tryWriteEventPipe("", "{}"));
  EXPECT_FALSE(tryWriteEventPipe(fifo.dir.str() + "/missing", "{}"));
  EXPECT_FALSE(std::filesystem::exists(fifo.dir.path() / "missing")) << "never created";
  EXPECT_FALSE(tryWriteEventPipe(fifo.path, "{}")) << "no reader: refused without waiting";

  fifo.openReader();
  const std::string body = dispatchBody("go");
  EXPECT_TRUE(tryWriteEventPipe(fifo.path, body));
  const std::string line = formatStreamJSONMessage(body);
  EXPECT_EQ(fifo.read(line.size()), line);
}

TEST(DispatchRouter, NoReaderStartsTheCommandAtOnceForWorkOnly) {
  for (const std::string type : {"dispatch", "matrix_message", "issue_comment", "action_run", "stop"}) {
    Fifo fifo;
    Lines diag;
    const auto marker = fifo.dir.path() / "ran";
    {
      // A long wait: the open must fail at once rather than run into it.
      dispatchRouter router({.eventPipe = fifo.path,
                             .onDispatch = "cat > '" + marker.string() + "'",
                             .pipeWait = 60s,
                             .diag = diag.sink()});
      // With no reader the open fails at once, so the event is not delivered and route goes
      // straight on to the command check.
      router.route(type, dispatchBody(type));
      ASSERT_TRUE(router.waitIdle(30s));
    }
    // Only dispatch and matrix_message fall through to the command; the other kinds return after
    // the failed pipe write, leaving no marker.
    const bool work = type == "dispatch" || type == "matrix_message";
    EXPECT_EQ(std::filesystem::exists(marker), work) << type;
    if (work) {
      EXPECT_EQ(fifo.dir.read("ran"), dispatchBody(type)) << "the body is the command's input";
    }
    // No time-out line is expected either, because the failed open finishes the job well inside
    // pipeWait.
    EXPECT_THAT(diag.get(), IsEmpty()) << type;
  }
}

TEST(DispatchRouter, AReaderGetsTheEventAndNoCommandStarts) {
  Fifo fifo;
  fifo.openReader();
  Lines diag;
  const auto marker = fifo.dir.path() / "ran";
  dispatchRouter router({.eventPipe = fifo.path,
                         .onDispatch = "touch '" + marker.string() + "'",
                         .pipeWait = 30s,
                         .diag = diag.sink()});
  const std::string first = dispatchBody("one"), second = R"({"event":"matrix_message","comment":"two"})";
  router.route("dispatch", first);
  router.route("matrix_message", second);
  // Concatenating the two messages checks both delivery and order; since both were delivered,
  // route returns before starting any command, so no marker appears.
  const std::string expected = formatStreamJSONMessage(first) + formatStreamJSONMessage(second);
  EXPECT_EQ(fifo.read(expected.size()), expected);
  ASSERT_TRUE(router.waitIdle(30s));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_THAT(diag.get(), IsEmpty());
}

TEST(DispatchRouter, AStuckReaderTimesOutStartsTheCommandAndStillGetsEveryEventInOrder) {
  Fifo fifo;
  fifo.openReader();
  // The full pipe makes the writer's blocking write stall, so each route waits out its 100 ms.
  const size_t filled = fifo.fill();
  Lines diag;
  const auto marker = fifo.dir.path() / "ran";
  dispatchRouter router({.eventPipe = fifo.path,
                         .onDispatch = "touch '" + marker.string() + "'",
                         .pipeWait = 100ms,
                         .diag = diag.sink()});
  // Larger than the pipe's atomic write size, so unserialised writes could mix.
  const std::string first = dispatchBody(std::string(100000, 'a'));
  const std::string second =
      R"({"event":"issue_comment","user":"u","comment":")" + std::string(100000, 'b') + "\"}";
  router.route("dispatch", first);
  router.route("issue_comment", second);
  // Two time-outs: the second route's wait passes while its job sits queued behind the stalled
  // first write.
  EXPECT_THAT(diag.get(), ElementsAre("event pipe write timed out — treating as no reader\n",
                                      "event pipe write timed out — treating as no reader\n"));
  // The command runs on its own thread, so the marker is polled for up to 30 seconds; only the
  // dispatch, which was not delivered, starts it.
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the dispatch started the command";

  // The reader resumes: the late writes complete, whole and in order.
  const std::string expected = formatStreamJSONMessage(first) + formatStreamJSONMessage(second);
  // The filler comes first, then both 100000-byte messages unmixed, which shows the single writer
  // kept them apart.
  const std::string got = fifo.read(filled + expected.size());
  ASSERT_EQ(got.size(), filled + expected.size());
  EXPECT_TRUE(got.substr(filled) == expected);
  EXPECT_TRUE(router.waitIdle(30s));
}

// A write blocked on a stuck reader cannot be joined; the router lets its writer go and the
// writer, which co-owns what it touches, finishes once the reader reads (ASan watches it).
TEST(DispatchRouter, GoingAwayWithAWriteStuckInThePipe) {
  Fifo fifo;
  fifo.openReader();
  const size_t filled = fifo.fill();
  Lines diag;
  const std::string body = R"({"event":"issue_comment","comment":"late"})";
  {
    dispatchRouter router({.eventPipe = fifo.path, .pipeWait = 50ms, .diag = diag.sink()});
    router.route("issue_comment", body);
    // The writer is still inside its blocked write, so the router is not idle, and the destructor
    // detaches that thread instead of joining it.
    EXPECT_FALSE(router.waitIdle(0ms)) << "the write is still in progress";
  }  // returns although the write is blocked
  const std::string line = formatStreamJSONMessage(body);
  const std::string got = fifo.read(filled + line.size());
  EXPECT_TRUE(got.size() == filled + line.size() && got.ends_with(line));
  EXPECT_THAT(diag.get(), ElementsAre("event pipe write timed out — treating as no reader\n"));
}

TEST(DispatchRouter, OneCommandAtATime) {
  TempDir dir;
  Lines diag;
  const std::string release = dir.str() + "/release", runs = dir.str() + "/runs";
  // No event pipe is set, so no writer thread exists and every route goes straight to the command
  // check.
  dispatchRouter router({.onDispatch = "echo run >> '" + runs + "'; while [ ! -e '" + release +
                                       "' ]; do sleep 0.01; done",
                         .diag = diag.sink()});
  router.route("dispatch", dispatchBody("first"));
  router.route("dispatch", dispatchBody("second"));
  router.route("matrix_message", R"({"event":"matrix_message","comment":"third"})");
  // The first route set `running`, which stays set until the release file exists, so the second
  // and third events are both skipped with a diagnostic.
  EXPECT_THAT(diag.get(), ElementsAre("dispatch received but on-dispatch already running — skipping\n",
                                      "matrix_message received but on-dispatch already running — skipping\n"));
  EXPECT_FALSE(router.waitIdle(50ms)) << "the first command is still running";
  dir.write("release", "");
  ASSERT_TRUE(router.waitIdle(30s));
  // Once `running` has been cleared, route joins the finished thread and starts a new one.
  router.route("dispatch", dispatchBody("after"));  // the flag was cleared: a new command runs
  ASSERT_TRUE(router.waitIdle(30s));
  // Two runs, the first and the last; the skipped events left no trace in the file.
  EXPECT_EQ(dir.read("runs"), "run\nrun\n");
  // The new command added no diagnostic to the two skip lines.
  EXPECT_EQ(diag.get().size(), 2u);
}

TEST(RunOnDispatch, SevenVariablesAndTheBodyOnInput) {
  struct Case {
    std::string body;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {R"({"event":"dispatch","intent":"fix it","comment":"ignored","user":"alice","repo":"o/r","issue":12,)"
       R"("slot_name":"tolvo-slot-2","matrix_room_id":"!r:kobu.dev","dispatcher_url":"http://10.0.0.1:18081"})",
       {"DISPATCH_DISPATCHER_URL=http://10.0.0.1:18081", "DISPATCH_INTENT=fix it", "DISPATCH_ISSUE=12",
        "DISPATCH_MATRIX_ROOM_ID=!r:kobu.dev", "DISPATCH_REPO=o/r", "DISPATCH_SENDER=alice",
        "DISPATCH_SLOT=tolvo-slot-2"}},
      // No intent: the comment takes its place; absent keys are set empty, the issue to 0.
      {R"({"event":"matrix_message","intent":"","comment":"from chat","user":"@b:kobu.dev"})",
       {"DISPATCH_DISPATCHER_URL=", "DISPATCH_INTENT=from chat", "DISPATCH_ISSUE=0",
        "DISPATCH_MATRIX_ROOM_ID=", "DISPATCH_REPO=", "DISPATCH_SENDER=@b:kobu.dev", "DISPATCH_SLOT="}},
      {"not json",
       {"DISPATCH_DISPATCHER_URL=", "DISPATCH_INTENT=", "DISPATCH_ISSUE=0", "DISPATCH_MATRIX_ROOM_ID=",
        "DISPATCH_REPO=", "DISPATCH_SENDER=", "DISPATCH_SLOT="}},
  };
  // DISPATCH_SLOT is preset to show that the command's variables override an inherited one;
  // TOLVO_TEST_KEPT shows that the rest of our environment still comes along.
  ScopedEnv inherited{{"DISPATCH_SLOT", "inherited"}, {"TOLVO_TEST_KEPT", "yes"}};
  for (const auto& c : cases) {
    TempDir dir;
    Lines diag;
    // Sorting with LC_ALL=C gives byte order, which matches the alphabetical expected lists.
    runOnDispatch("env | grep -e '^DISPATCH_' -e '^TOLVO_TEST_KEPT=' | LC_ALL=C sort > '" + dir.str() +
                      "/env.txt'; cat > '" + dir.str() + "/in.txt'",
                  c.body, diag.sink());
    std::vector<std::string> expected = c.env;
    expected.push_back("TOLVO_TEST_KEPT=yes");  // our own environment comes along
    std::vector<std::string> got;
    std::istringstream lines(dir.read("env.txt"));
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    EXPECT_EQ(got, expected) << c.body;
    EXPECT_EQ(dir.read("in.txt"), c.body);
    EXPECT_THAT(diag.get(), IsEmpty());
  }
}

TEST(RunOnDispatch, ReportsAFailingCommand) {
  Lines diag;
  runOnDispatch("exit 3", "{}", diag.sink());
  // runOnDispatch's inner shell is exec'd in place of the first, so $$ is the very process
  // runProcess started, and its death is reported as a signal.
  runOnDispatch("kill -KILL $$", "{}", diag.sink());
  EXPECT_THAT(diag.get(), ElementsAre("on-dispatch script failed: exit status 3\n",
                                      "on-dispatch script failed: signal: killed\n"));
}

}  // namespace
}  // namespace tolvo::agent
