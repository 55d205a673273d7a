// The one-shot agent commands, run as a user runs them, against in-process relay and dispatcher.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/slot.h"
#include "e2e/tolvo_runner.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Outside any slot unless a test says otherwise.
const std::vector<std::pair<std::string, std::string>> kNoSlot = {{"TOLVO_SLOT", ""}};

// Searching back from end - 1 skips the trailing newline, so for "Error: x\nUsage\nx\n" this
// yields "x\n"; with no earlier newline rfind gives npos, npos + 1 is 0 and the whole text is
// returned.
std::string lastLine(const std::string& err) {
  auto end = err.size() - 1;
  return err.substr(err.rfind('\n', end - 1) + 1);
}

// Skipped on hosts whose name names a slot, because the host name is consulted before the working
// directory.
TEST(AgentCommands, SlotInfo) {
  if (agent::slotInfoFromHostname()) GTEST_SKIP() << "this machine's host name names a slot";
  TempDir dir;
  auto deep = dir.path() / "tolvo-slot-3" / "src";
  std::filesystem::create_directories(deep);
  // The slot is found from a parent directory of the working directory, here two levels below the
  // temp dir.
  auto r = runTolvo({"agent", "slot-info"}, {.env = kNoSlot, .cwd = deep.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot=tolvo-slot-3\nport=20001\n");

  // TOLVO_SLOT takes precedence over the path, and the extra word "ignored" is accepted without
  // complaint.
  r = runTolvo({"agent", "slot-info", "ignored"}, {.env = {{"TOLVO_SLOT", "custom-a"}}, .cwd = deep.string()});
  EXPECT_EQ(r.out, "slot=custom-a\nport=19999\n");

  // The temp dir itself has no slot directory in its path, so detection fails with status 1.
  r = runTolvo({"agent", "slot-info"}, {.env = kNoSlot, .cwd = dir.str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "not inside a tolvo-slot-N or kube-slot-N worktree (current path: " + dir.str() + ")\n");
}

// A pod's host name wins over the working directory; needs a UTS namespace of our own.
TEST(AgentCommands, SlotInfoFromPodHostName) {
  TempDir dir;
  auto wt = dir.path() / "tolvo-slot-5";
  std::filesystem::create_directories(wt);
  base::ProcessOptions p;
  // "$0" is TOLVO_BINARY, the word after the -c script, so the binary runs after hostname has
  // changed the name only inside the new namespace.
  p.argv = {"unshare", "--uts", "sh", "-c",
            "hostname kube-slot-2-0.agents.svc && exec \"$0\" agent slot-info", TOLVO_BINARY};
  p.extraEnv = kNoSlot;
  p.cwd = wt.string();
  auto r = base::runProcess(p);
  // Skipped when unshare or hostname cannot run, for example without the needed privileges.
  if (!r || !r->success()) GTEST_SKIP() << "cannot make a UTS namespace here";
  // The pod name wins over the tolvo-slot-5 working directory, and only its kube-slot-2 prefix is
  // reported.
  EXPECT_EQ(r->out, "slot=kube-slot-2\nport=19999\n");
}

TEST(AgentCommands, RegisterAndDeregister) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  // register sends the issue as a JSON number, as the recorded body below shows.
  auto r = runTolvo({"agent", "register", "--relay", relay.url(), "--repo", "o/r", "--issue", "144",
                     "--branch", "feat/x", "--url", "http://10.1.2.3:20001/wakeup"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "registered: relay=" + relay.url() + " repo=o/r url=http://10.1.2.3:20001/wakeup\n");
  // The DELETE body carries the branch and no issue; --all does not appear in it.
  r = runTolvo({"agent", "deregister", "--relay", relay.url(), "--repo", "o/r", "--branch", "main",
                "--url", "http://h/wakeup", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deregistered: relay=" + relay.url() + " repo=o/r url=http://h/wakeup\n");

  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"repo":"o/r","issue":144,"branch":"feat/x","url":"http://10.1.2.3:20001/wakeup"})");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, R"({"repo":"o/r","branch":"main","url":"http://h/wakeup"})");

  // Re-answering the same path makes the third run see a refusal, reported with its status and
  // body.
  relay.answer("/register", {409, "taken"});
  r = runTolvo({"agent", "register", "--relay", relay.url(), "--repo", "o/r", "--issue", "1", "--url", "u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "registering: relay returned HTTP 409: taken\n");
}

// Argument checks must fail before any request; HTTPS_PROXY points at port 1 on the loopback, so a
// request could not reach a server and the expected argument errors would not match.
TEST(AgentCommands, RegisterChecksComeFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"agent", "register", "--all", "--url", "X"}, "one of --issue or --branch is required"},
      {{"agent", "register", "--issue", "5"}, "--url is required for register"},
      {{"agent", "deregister", "--branch", "b"}, "--url is required for deregister"},
      {{"agent", "register", "--issue", "five", "--url", "X"},
       "invalid argument \"five\" for \"--issue\" flag: strconv.ParseInt: parsing \"five\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = runTolvo(c.args, {.env = {{"HTTPS_PROXY", "http://127.0.0.1:1"}}});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message + "\n"));
    // Each message appears twice: after "Error: " at the start of stderr and bare on the last
    // line.
    EXPECT_THAT(r.err, EndsWith("\n" + c.message + "\n"));
  }
}

TEST(AgentCommands, DoneAndOpenedPR) {
  RecordingServer dispatcher;
  dispatcher.answer("/slot/free", {200, ""});
  dispatcher.answer("/slot/opened-pr", {200, ""});
  const std::string url = dispatcher.url();

  auto r = runTolvo({"agent", "done", "--slot", "tolvo-slot-2", "--dispatcher-url", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot tolvo-slot-2 marked free\n");

  struct PR {
    std::string arg;
    int sent;
  };
  // opened-pr accepts a leading number with trailing junk, hex, octal after a leading space, and
  // digit underscores; each row gives the value expected to be sent.
  for (const PR& pr : {PR{"180", 180}, PR{"12abc", 12}, PR{"0x10", 16}, PR{" 0o17", 15}, PR{"1_000", 1000}}) {
    r = runTolvo({"agent", "opened-pr", pr.arg, "--dispatcher-url", url}, {.env = {{"TOLVO_SLOT", "s-1"}}});
    EXPECT_EQ(r.status, 0) << pr.arg << ": " << r.err;
    EXPECT_EQ(r.out, "slot s-1 recorded opened PR #" + std::to_string(pr.sent) + "\n");
  }
  auto reqs = dispatcher.requests();
  // One free request plus five opened-pr requests; reqs[3] is the third PR row, "0x10", sent as
  // 16.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].path, "/slot/free");
  EXPECT_EQ(reqs[0].body, R"({"slot":"tolvo-slot-2"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].path, "/slot/opened-pr");
  EXPECT_EQ(reqs[1].body, R"({"pr":180,"slot":"s-1"})");
  EXPECT_EQ(reqs[3].body, R"({"pr":16,"slot":"s-1"})");

  // Zero, words, negatives and the empty string are refused before sending, which the unchanged
  // count of 6 confirms.
  for (const char* bad : {"0", "abc", "-4", ""}) {
    r = runTolvo({"agent", "opened-pr", bad, "--dispatcher-url", url}, {.env = {{"TOLVO_SLOT", "s-1"}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.err), std::string("pr must be a positive integer, got \"") + bad + "\"\n");
  }
  EXPECT_EQ(dispatcher.requests().size(), 6u);
}

TEST(AgentCommands, DispatcherFailures) {
  RecordingServer dispatcher;
  dispatcher.answer("/slot/free", {404, "unknown slot\n"});
  dispatcher.answer("/slot/opened-pr", {400, "slot and pr are required\n"});
  auto r = runTolvo({"agent", "done", "--slot", "x", "--dispatcher-url", dispatcher.url()});
  EXPECT_EQ(r.status, 1);
  // The server's body ends in "\n", so with the reporter's own newline the error ends in two.
  EXPECT_THAT(r.err, EndsWith("\nnotifying dispatcher: HTTP 404: unknown slot\n\n"));
  r = runTolvo({"agent", "opened-pr", "3", "--slot", "x", "--dispatcher-url", dispatcher.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("\nHTTP 400: slot and pr are required\n\n"));

  // Only checked when the host name does not name a slot, since otherwise detection would succeed.
  if (!agent::slotInfoFromHostname()) {
    TempDir dir;
    r = runTolvo({"agent", "done", "--dispatcher-url", dispatcher.url()}, {.env = kNoSlot, .cwd = dir.str()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.err),
              "--slot not set and could not auto-detect from path: not inside a tolvo-slot-N or "
              "kube-slot-N worktree (current path: " + dir.str() + ")\n");
    // Counts the two earlier failing requests; the detection failure sends nothing.
    EXPECT_EQ(dispatcher.requests().size(), 2u);  // nothing sent
  }
  // After stop the same URL no longer answers, so the error quotes the method and the full
  // endpoint URL.
  dispatcher.stop();
  r = runTolvo({"agent", "done", "--slot", "x", "--dispatcher-url", dispatcher.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(lastLine(r.err), StartsWith("notifying dispatcher: Post \"" + dispatcher.url() + "/slot/free\": "));
}

}  // namespace
}  // namespace tolvo::testing
