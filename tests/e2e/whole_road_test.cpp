// The whole road with the real binaries: a /claude comment reaches the dispatcher, a slot's
// listener gets the dispatch as a WAKEUP line, the person gets an acknowledgement, the agent
// reports done, and both services deregister on SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "e2e/tolvo_runner.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;

// Polls /healthz up to 300 times, 100 ms apart, with a 1 s timeout per request. It returns true on
// the first 200.
bool healthy(const std::string& url) {
  base::HttpClient client(1s);
  for (int i = 0; i < 300; ++i) {
    if (auto r = client.get(url + "/healthz"); r && r->status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(WholeRoad, CommentToSlotAndBack) {
  TempDir dir;
  RecordingServer relay, forgejo;
  relay.answer("/register", {200, ""});
  // The comment endpoint for issue 5 is where the dispatcher posts its acknowledgement.
  forgejo.answer("/api/v1/repos/o/r/issues/5/comments", {201, R"({"id":1})", "application/json"});

  const int slotPort = freePort();
  const std::string slotURL = "http://127.0.0.1:" + std::to_string(slotPort);
  const std::string log = dir.str() + "/wakeup.log";
  TolvoProcess listener({"agent", "wakeup", "--all", "--repo", "o/r", "--relay", relay.url(), "--slot", "s1",
                         "--port", std::to_string(slotPort), "--url", slotURL + "/wakeup", "--log-file", log});
  ASSERT_TRUE(healthy(slotURL)) << listener.err();

  const int dport = freePort();
  const std::string dispatcherURL = "http://127.0.0.1:" + std::to_string(dport);
  TolvoProcess dispatcher({"dispatcher", "run", "--repo", "o/r", "--relay", relay.url(), "--self-url",
                           dispatcherURL, "--port", std::to_string(dport), "--slot", "s1=" + slotURL,
                           "--forgejo-url", forgejo.url(), "--forgejo-token", "tok", "--state-file",
                           dir.str() + "/state.json"});
  ASSERT_TRUE(healthy(dispatcherURL)) << dispatcher.err();

  base::HttpClient client(30s);
  // The comment's middle line "/claude  fix it " yields the intent "fix it": extra spaces are
  // trimmed, and the text around that line is not included.
  auto answer = client.postJSON(dispatcherURL + "/wakeup",
                                R"({"event":"issue_comment","repo":"o/r","issue":5,"title":"T","user":"alice","comment":"hello\n/claude  fix it \nthanks"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // The dispatch reached the slot's session log, in one line, with the dispatcher's own URL.
  auto wakeup = base::readFile(log);
  ASSERT_TRUE(wakeup);
  EXPECT_EQ(*wakeup, "WAKEUP {\"dispatcher_url\":\"" + dispatcherURL +
                         "\",\"event\":\"dispatch\",\"intent\":\"fix it\",\"issue\":5,\"repo\":\"o/r\","
                         "\"title\":\"T\",\"user\":\"alice\"}\n");
  // The person was answered under the dispatcher's token.
  ASSERT_TRUE(forgejo.waitForRequests(1));
  auto ack = forgejo.requests()[0];
  EXPECT_EQ(ack.header("Authorization"), "token tok");
  EXPECT_THAT(ack.body, HasSubstr("s1"));

  auto slots = client.get(dispatcherURL + "/slots");
  ASSERT_TRUE(slots);
  EXPECT_THAT(slots->body, HasSubstr(R"("status":"busy","assigned_issue":5,"assigned_repo":"o/r")"));

  auto done = runTolvo({"agent", "done", "--slot", "s1", "--dispatcher-url", dispatcherURL});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "slot s1 marked free\n");
  slots = client.get(dispatcherURL + "/slots");
  ASSERT_TRUE(slots);
  // Once freed, the slot's assigned_at is the zero time and its status is free.
  EXPECT_THAT(slots->body, HasSubstr(R"("s1":{"Config":{"Name":"s1","URL":")" + slotURL +
                                     R"(","MatrixRoomID":""},"status":"free","assigned_at":"0001-01-01T00:00:00Z"})"));

  EXPECT_EQ(dispatcher.stop(SIGTERM), 0);
  EXPECT_EQ(listener.stop(SIGTERM), 0);
  EXPECT_THAT(dispatcher.err(), HasSubstr("dispatcher: shutting down...\n"));
  int deletes = 0;
  for (const auto& r : relay.requests()) deletes += r.method == "DELETE";
  // One DELETE from each of the two services that registered.
  EXPECT_EQ(deletes, 2);
  auto state = base::readFile(dir.str() + "/state.json");
  ASSERT_TRUE(state);
  // The dispatcher left its state file as valid JSON on shutdown.
  EXPECT_TRUE(base::parseJSON(*state));
}

// Two slots: one whose session reads a real FIFO, one whose --on-dispatch command records what it
// was given. Follow-ups, pull-request ownership, the queue drain and stop, all through the binaries.
TEST(WholeRoad, FollowUpsPullRequestsDrainAndStop) {
  TempDir dir;
  RecordingServer relay, forgejo;
  relay.answer("/register", {200, ""});
  for (int n : {5, 6, 7, 42})
    forgejo.answer("/api/v1/repos/o/r/issues/" + std::to_string(n) + "/comments", {201, R"({"id":1})"});

  const std::string fifo = dir.str() + "/events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The nonblocking read end is opened before any dispatch, so a reader already exists when the
  // listener opens the FIFO for writing.
  int fifoFd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // the session side, open before any event
  ASSERT_GE(fifoFd, 0);
  std::string fifoText;
  // Appends whatever is available until a read returns no data (would block) or reports end of
  // file, then returns everything read so far.
  auto readFifo = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fifoFd, buf, sizeof buf)) > 0;) fifoText.append(buf, static_cast<size_t>(n));
    return fifoText;
  };

  struct Slot {
    std::string name, url, log;
    std::unique_ptr<TolvoProcess> proc;
  };
  std::vector<Slot> slots(2);
  const std::string record = dir.str() + "/on-dispatch.txt";
  for (int i = 0; i < 2; ++i) {
    Slot& s = slots[i];
    s.name = i == 0 ? "pipe-slot" : "script-slot";
    const int port = freePort();
    s.url = "http://127.0.0.1:" + std::to_string(port);
    s.log = dir.str() + "/" + s.name + ".log";
    std::vector<std::string> args = {"agent", "wakeup", "--all", "--repo", "o/r", "--relay", relay.url(),
                                     "--slot", s.name, "--port", std::to_string(port), "--url",
                                     s.url + "/wakeup", "--log-file", s.log};
    if (i == 0) {
      args.insert(args.end(), {"--event-pipe", fifo});
    } else {
      // The command appends the sorted DISPATCH_ variables, then the body from standard input and
      // a newline, to one record file.
      args.insert(args.end(), {"--on-dispatch", "{ env | grep '^DISPATCH_' | sort; cat; echo; } >> " + record});
    }
    s.proc = std::make_unique<TolvoProcess>(args);
    ASSERT_TRUE(healthy(s.url)) << s.proc->err();
  }
  const int dport = freePort();
  const std::string d = "http://127.0.0.1:" + std::to_string(dport);
  TolvoProcess dispatcher({"dispatcher", "run", "--repo", "o/r", "--relay", relay.url(), "--self-url", d, "--port",
                           std::to_string(dport), "--slot", slots[0].name + "=" + slots[0].url, "--slot",
                           slots[1].name + "=" + slots[1].url, "--forgejo-url", forgejo.url(),
                           "--forgejo-token", "tok", "--state-file", dir.str() + "/state.json"});
  ASSERT_TRUE(healthy(d)) << dispatcher.err();

  base::HttpClient client(30s);
  // The ASSERT inside the lambda returns only from the lambda, but the test is still marked
  // failed.
  auto comment = [&](int issue, const std::string& text) {
    base::OrderedJson evt = {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue},
                             {"title", "T"}, {"user", "alice"}, {"comment", text}};
    auto r = client.postJSON(d + "/wakeup", base::toJSON(evt));
    ASSERT_TRUE(r && r->status == 200);
  };
  auto slotsJSON = [&] { return base::parseJSON(client.get(d + "/slots")->body).value()["slots"]; };
  // Returns the name of the slot assigned to the issue, or "" when no slot holds it.
  auto holder = [&](int issue) -> std::string {
    const auto table = slotsJSON();
    for (auto& [name, st] : table.items())
      if (st.value("assigned_issue", 0) == issue) return name;
    return "";
  };
  auto logOf = [&](const std::string& name) {
    for (auto& s : slots)
      if (s.name == name) return base::readFile(s.log).value_or("");
    return std::string();
  };
  // Polls up to 300 times, 50 ms apart (15 s), and returns the condition's final value.
  auto waitFor = [&](auto condition) {
    for (int i = 0; i < 300 && !condition(); ++i) std::this_thread::sleep_for(50ms);
    return condition();
  };

  comment(5, "/claude fix the bug");
  // Which slot takes the first issue is not fixed, so the test names it x and the other slot y.
  const std::string x = holder(5);
  ASSERT_FALSE(x.empty());
  const std::string y = x == slots[0].name ? slots[1].name : slots[0].name;
  comment(5, "/claude and add a test");  // a follow-up goes to the same slot
  // The log is read at once, so both dispatches are already in x's log when the comment calls
  // return.
  EXPECT_THAT(logOf(x), HasSubstr("\"intent\":\"fix the bug\""));
  EXPECT_THAT(logOf(x), HasSubstr("\"intent\":\"and add a test\""));

  auto opened = runTolvo({"agent", "opened-pr", "42", "--slot", x, "--dispatcher-url", d});
  EXPECT_EQ(opened.out, "slot " + x + " recorded opened PR #42\n") << opened.err;
  comment(6, "/claude second task");
  // x is still busy with #5, so #6 goes to y.
  EXPECT_EQ(holder(6), y);
  comment(7, "/claude third task");  // both busy: queued
  EXPECT_THAT(client.get(d + "/queue")->body, HasSubstr("\"intent\":\"third task\""));

  EXPECT_EQ(runTolvo({"agent", "done", "--slot", x, "--dispatcher-url", d}).status, 0);
  // Marking x done drains the queue, which hands #7 to x in the background, so the test polls for
  // it.
  ASSERT_TRUE(waitFor([&] { return holder(7) == x; }));  // the drain handed #7 to the freed slot
  EXPECT_EQ(client.get(d + "/queue")->body, "[]\n");

  // With both slots free, a comment on the pull request goes back to the slot that opened it.
  EXPECT_EQ(runTolvo({"agent", "done", "--slot", x, "--dispatcher-url", d}).status, 0);
  EXPECT_EQ(runTolvo({"agent", "done", "--slot", y, "--dispatcher-url", d}).status, 0);
  comment(42, "/claude address the review");
  EXPECT_EQ(holder(42), x);
  comment(42, "/claude stop");
  // "/claude stop" frees the slot holding #42 and sends it a stop event.
  EXPECT_EQ(holder(42), "");
  EXPECT_THAT(logOf(x), HasSubstr("WAKEUP {\"event\":\"stop\",\"issue\":42,\"repo\":\"o/r\"}\n"));

  // Both kinds of session saw their dispatches.
  ASSERT_TRUE(waitFor([&] { return readFifo().find("[Dispatch] ") != std::string::npos; }));
  EXPECT_THAT(fifoText, HasSubstr("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"[Dispatch] "));
  ASSERT_TRUE(waitFor([&] { return base::readFile(record).value_or("").find("DISPATCH_REPO=o/r") != std::string::npos; }));
  const std::string recorded = base::readFile(record).value_or("");
  EXPECT_THAT(recorded, HasSubstr("DISPATCH_DISPATCHER_URL=" + d + "\n"));
  EXPECT_THAT(recorded, HasSubstr("\"event\":\"dispatch\""));

  EXPECT_EQ(dispatcher.stop(SIGTERM), 0);
  for (auto& s : slots) EXPECT_EQ(s.proc->stop(SIGTERM), 0) << s.proc->err();
  int deletes = 0;
  for (const auto& r : relay.requests()) deletes += r.method == "DELETE";
  // Three DELETEs: the dispatcher and both slot listeners.
  EXPECT_EQ(deletes, 3);
  ::close(fifoFd);
}

}  // namespace
}  // namespace tolvo::testing
