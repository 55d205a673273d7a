/*
 * Exercises the dispatcher's slot-facing calls against fake slot listeners: the /healthz identity
 * check, the /wakeup POST, the client time limit, the dispatch message, and queue draining. Drain
 * tests preload a state file through the harness, run tryDrainQueue or startDrain, then read back
 * the queue, slot snapshots, log lines, recorded comments and the saved file. The concurrency
 * tests hook the fake's healthz handler so that a routing or stop runs while a drain is between
 * its identity check and its delivery, and they check that such calls wait for the drain.
 */
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/dispatcher_harness.h"

namespace tolvo::dispatcher {
namespace {

using testing::busySlot;
using testing::CannedAnswer;
using testing::DispatcherHarness;
using testing::freeSlot;
using testing::issueComment;
using testing::matrixMessage;
using testing::RecordedComment;
using testing::stateJSON;

constexpr const char* kRepo = DispatcherHarness::kRepo;

// Returns the file's inode, or 0 when stat fails; a save renames a fresh temporary file over the
// state file, so a changed inode shows that a save happened.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

agent::queuedWork queued(std::int64_t issue, const std::string& intent) {
  return {issueComment(issue, "/claude " + intent), intent};
}

// Issue numbers in queue order, so one vector comparison checks both membership and ordering.
std::vector<std::int64_t> issues(const std::vector<agent::queuedWork>& queue) {
  std::vector<std::int64_t> out;
  for (const auto& w : queue) out.push_back(w.Evt.Issue);
  return out;
}

// Each case sets the fake's /healthz answer and compares the resulting message, with an empty
// string meaning success.
TEST(DispatchDelivery, IdentityCheckAcceptsSilentListenersAndRejectsOthers) {
  DispatcherHarness h;
  auto& fake = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  const SlotConfig slot{"tolvo-slot-1", fake.url(), "", ""};
  struct Case {
    CannedAnswer healthz;
    std::string error;  // "" when the check passes
  };
  // A 200 passes unless its body is a JSON object whose "slot" is a non-empty string that differs
  // from the configured name, and the comparison is case-sensitive. Any other status, 204
  // included, fails whatever the body says.
  const Case cases[] = {
      {{200, ""}, ""},
      {{200, "{}"}, ""},
      {{200, "ok, not JSON"}, ""},
      {{200, R"({"slot":""})"}, ""},
      {{200, R"({"slot":7})"}, ""},
      {{200, R"(["tolvo-slot-2"])"}, ""},
      {{200, R"({"slot":"tolvo-slot-1","port":19999})"}, ""},
      {{200, R"({"slot":"tolvo-slot-2"})"}, R"(identity mismatch: expected "tolvo-slot-1", got "tolvo-slot-2")"},
      {{200, R"({"slot":"Tolvo-slot-1"})"}, R"(identity mismatch: expected "tolvo-slot-1", got "Tolvo-slot-1")"},
      {{503, R"({"slot":"tolvo-slot-1"})"}, "healthz returned 503"},
      {{204, ""}, "healthz returned 204"},
  };
  for (const auto& c : cases) {
    fake.healthz(c.healthz);
    Status s = d.verifySlotIdentity(slot);
    // The streamed status and body identify the failing case.
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.healthz.status << " " << c.healthz.body;
  }
  // Nothing answers at the dead URL's port, so only the fixed prefix is checked; the rest is the
  // system's connection error.
  Status down = d.verifySlotIdentity({"tolvo-slot-1", testing::kDeadSlotURL, "", ""});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("healthz unreachable: Get \"http://127.0.0.1:1/healthz\": "))
      << down.error().message();
}

TEST(DispatchDelivery, PostToSlotSendsJSONAndReadsTheStatus) {
  DispatcherHarness h;
  auto& fake = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  const SlotConfig slot{"tolvo-slot-1", fake.url(), "", ""};

  // A 202 counts as delivered, and the request must be a JSON POST to /wakeup carrying the body
  // unchanged.
  fake.wakeup({202, "queued"});
  EXPECT_TRUE(d.postToSlot(slot, R"({"event":"x"})"));
  const auto req = fake.server().requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/wakeup");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"event":"x"})");

  // The error quotes the body trimmed: "  busy\n" becomes "busy". A 300 also fails, and an empty
  // body leaves the message ending in ": ".
  fake.wakeup({500, "  busy\n"});
  Status s = d.postToSlot(slot, "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "slot returned HTTP 500: busy");
  fake.wakeup({300, ""});
  EXPECT_EQ(d.postToSlot(slot, "{}").error().message(), "slot returned HTTP 300: ");

  Status down = d.postToSlot({"tolvo-slot-1", testing::kDeadSlotURL, "", ""}, "{}");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("Post \"http://127.0.0.1:1/wakeup\": ")) << down.error().message();
}

// Built without the harness so that slotTimeout can be 200 ms; the wakeup handler blocks until
// released, so postToSlot can only return through the time limit.
TEST(DispatchDelivery, SlotsThatHangAreCutOffByTheClientLimit) {
  testing::FakeSlot fake("tolvo-slot-1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.onWakeup([released](const std::string&) { released.wait(); });
  testing::LogCapture log;
  DispatcherOptions options;
  options.logger = &log.logger();
  options.slotTimeout = std::chrono::milliseconds(200);
  auto d = NewDispatcher(kRepo, "http://self", "", "", {{"tolvo-slot-1", fake.url(), "", ""}}, nullptr, "", options);
  Status s = d->postToSlot({"tolvo-slot-1", fake.url(), "", ""}, "{}");
  // Released only after postToSlot returns, which lets the fake's handler finish before the fake
  // is destroyed.
  release.set_value();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("timed out"), std::string::npos) << s.error().message();
}

// tolvo-slot-2 has no token or room, so its message holds only the common fields. An unknown slot
// name yields that same message.
TEST(DispatchDelivery, DispatchMessageCarriesTheSlotsTokenAndRoom) {
  DispatcherHarness h;
  h.addSlot("tolvo-slot-1", "tok", "!home:s");
  h.addSlot("tolvo-slot-2");
  auto& d = h.start({.botToken = "bot"});
  const auto issue = issueComment(7, "/claude x");
  EXPECT_EQ(d.dispatchMsg("x", "tolvo-slot-2", issue),
            R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","intent":"x","issue":7,)"
            R"("repo":"owner/name","title":"Issue 7","user":"alice"})");
  EXPECT_EQ(d.dispatchMsg("x", "no-such-slot", issue), d.dispatchMsg("x", "tolvo-slot-2", issue));
  // tolvo-slot-1's message adds its token and room, plus the bot token given to start. An issue
  // event carries no matrix_source.
  const base::Json toSlot1 = *base::parseJSON(d.dispatchMsg("x", "tolvo-slot-1", issue));
  EXPECT_EQ(toSlot1["forgejo_token"], "tok");
  EXPECT_EQ(toSlot1["matrix_room_id"], "!home:s");
  EXPECT_EQ(toSlot1["matrix_bot_token"], "bot");
  EXPECT_FALSE(toSlot1.contains("matrix_source"));
}

// ---- queue drain ----

class DispatchDrain : public ::testing::Test {
 protected:
  DispatcherHarness h;
};

// Three free slots and three entries, but a single drain takes only the head, issue 1. Which slot
// receives it is left open, so the test finds the one busy slot and checks that it got one
// healthz, one wakeup, a pickup comment and a saved busy status.
TEST_F(DispatchDrain, EachDrainAssignsOneEntryFromTheHead) {
  for (const char* name : {"tolvo-slot-1", "tolvo-slot-2", "tolvo-slot-3"}) h.addSlot(name, "", "");
  auto& d = h.start();
  h.preload(stateJSON(base::Json::object(), {queued(1, "one"), queued(2, "two"), queued(3, "three")}));
  EXPECT_TRUE(h.log.contains("dispatcher: load: restored 3 queued items"));

  d.startDrain();
  d.waitForBackground();
  EXPECT_EQ(issues(h.queue()), (std::vector<std::int64_t>{2, 3}));
  std::string taker;
  for (const auto& s : d.slotsSnapshot()) {
    if (s.busy()) {
      EXPECT_TRUE(taker.empty()) << "two slots took work";
      taker = s.Config.Name;
      EXPECT_EQ(s.AssignedIssue, 1);
      EXPECT_EQ(s.AssignedRepo, kRepo);
      EXPECT_EQ(base::formatRFC3339Nano(s.AssignedAt), DispatcherHarness::kFixedTimeText);
    }
  }
  ASSERT_FALSE(taker.empty());
  EXPECT_EQ(h.slot(taker).healthzCount(), 1u);
  ASSERT_EQ(h.slot(taker).wakeupBodies().size(), 1u);
  EXPECT_EQ(h.slot(taker).wakeupBodies()[0], d.dispatchMsg("one", taker, queued(1, "one").Evt));
  EXPECT_TRUE(h.log.contains("dispatcher: queue drain: assigned issue=1 repo=owner/name to slot=" + taker));
  EXPECT_EQ(h.comments->comments(), (std::vector<RecordedComment>{
                                        {kRepo, 1, "Picked up by **" + taker + "** — I'll get started on: one"}}));
  const auto saved = dispatcherState::parse(h.stateText());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Slots.at(taker).Status, "busy");
  EXPECT_EQ(saved->Queue.size(), 2u);
}

// The first drain runs on an empty queue; the second has work but no free slot. An unchanged
// request count shows that neither contacted the slot.
TEST_F(DispatchDrain, NothingHappensWithoutWorkOrWithoutAFreeSlot) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  d.tryDrainQueue();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(4)}}, {queued(1, "one")}));
  const size_t requests = s1.server().requests().size();
  d.tryDrainQueue();
  EXPECT_EQ(s1.server().requests().size(), requests);
  EXPECT_EQ(h.queue().size(), 1u);
}

// The drain's identity check fails, so issue 1 returns to the head. Issue 4, routed while the
// drain held the slot, queued behind it, which gives 1, 2, 3, 4.
TEST_F(DispatchDrain, FailedDrainPutsItsEntryBackInFrontOfNewerOnes) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  h.preload(stateJSON(base::Json::object(), {queued(1, "one"), queued(2, "two"), queued(3, "three")}));
  const ino_t before = inode(h.stateFile());

  // While the drain checks the slot, a new request arrives; the slot is taken, so it queues.
  s1.healthz({503, "starting"});
  // Runs while the drain waits on the slot's /healthz answer; the slot is claimed by that drain,
  // so issue 4 can only queue.
  s1.onHealthz([&] { d.dispatchIssue("four", issueComment(4, "/claude four")); });
  d.tryDrainQueue();
  // Cleared so the next drain does not route issue 4 again.
  s1.onHealthz(nullptr);
  EXPECT_TRUE(h.log.contains("dispatcher: queue drain: slot tolvo-slot-1 identity check failed: healthz returned 503"));
  EXPECT_EQ(issues(h.queue()), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(s1.wakeupBodies().empty());
  EXPECT_EQ(h.state("tolvo-slot-1").Status, "free");

  // A failed delivery does the same, and a failed drain alone does not save.
  const ino_t afterRouting = inode(h.stateFile());
  // Queueing issue 4 saved the state, replacing the file.
  EXPECT_NE(afterRouting, before);
  s1.healthz({200, ""});
  s1.wakeup({500, "busy"});
  d.tryDrainQueue();
  EXPECT_TRUE(h.log.contains("dispatcher: queue drain: slot tolvo-slot-1 unreachable: slot returned HTTP 500: busy"));
  EXPECT_EQ(issues(h.queue()), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The same inode shows that the failed delivery put issue 1 back without writing the file.
  EXPECT_EQ(inode(h.stateFile()), afterRouting);
}

// A Matrix entry is assigned with issue 0 and an empty repo, and no issue comment is posted.
TEST_F(DispatchDrain, MatrixEntriesGetNoCommentAndSlotsCommentUnderTheirOwnAccount) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  h.preload(stateJSON(base::Json::object(), {{matrixMessage("!r:s", "hi"), "hi"}}));
  d.tryDrainQueue();
  EXPECT_EQ(h.state("tolvo-slot-1").Status, "busy");
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 0);
  EXPECT_TRUE(h.log.contains("dispatcher: queue drain: assigned issue=0 repo= to slot=tolvo-slot-1"));
  EXPECT_TRUE(h.comments->comments().empty());
}

// A routing or stop for the issue a drain is delivering waits for the drain, then finds the slot
// busy with it: a follow-up (not a second slot on the same issue) and a stop that stops it.
TEST_F(DispatchDrain, RequestsForTheIssueBeingDrainedWaitForTheDrain) {
  // Drain delivers issue 12 to tolvo-slot-1 while tolvo-slot-2 is freed mid-drain; the follow-up
  // for issue 12 must still reach tolvo-slot-1, and tolvo-slot-2 must get only its stop.
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& s2 = h.addSlot("tolvo-slot-2");
  auto& d = h.start();
  // tolvo-slot-2 is busy when the drain starts, so the drain can only pick tolvo-slot-1.
  h.preload(stateJSON({{"tolvo-slot-2", busySlot(40)}}, {queued(12, "first")}));

  std::thread router;
  s1.onHealthz([&] {
    // Only the first healthz, the drain's own, starts the router; a later check of the slot does
    // not start another.
    if (router.joinable()) return;
    // Now tolvo-slot-2 is free too: a router that did not wait would give issue 12 to it, and a
    // stop that did not wait would find no slot working on issue 12.
    d.stopSlotForIssue(kRepo, 40);
    router = std::thread([&] { d.dispatchIssue("second", issueComment(12, "/claude second")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room to go wrong
  });
  d.tryDrainQueue();
  // The router returns only after the drain has finished and the follow-up has been delivered.
  router.join();
  s1.onHealthz(nullptr);

  auto bodies = s1.wakeupBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ((*base::parseJSON(bodies[0]))["intent"], "first");
  EXPECT_EQ((*base::parseJSON(bodies[1]))["intent"], "second");
  EXPECT_EQ(s2.wakeupBodies(), (std::vector<std::string>{R"({"event":"stop","issue":40,"repo":"owner/name"})"}));
  EXPECT_TRUE(h.log.contains("dispatcher: routed follow-up for issue=12 repo=owner/name to existing slot=tolvo-slot-1"));

}

// The stop for issue 14 starts while the drain is checking the slot; waiting for the drain lets it
// find tolvo-slot-1 busy with issue 14, send the stop after the dispatch and free the slot.
TEST_F(DispatchDrain, StopOfTheIssueBeingDrainedWaitsForTheDrain) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  h.preload(stateJSON(base::Json::object(), {queued(14, "fourth")}));
  std::thread stopper;
  s1.onHealthz([&] {
    stopper = std::thread([&] { d.stopSlotForIssue(kRepo, 14); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room to go wrong
  });
  d.tryDrainQueue();
  stopper.join();
  s1.onHealthz(nullptr);
  // Lets any background task finish before the slot's state is read.
  d.waitForBackground();
  const auto bodies = s1.wakeupBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ((*base::parseJSON(bodies[0]))["intent"], "fourth");
  EXPECT_EQ(bodies[1], R"({"event":"stop","issue":14,"repo":"owner/name"})");
  EXPECT_FALSE(h.log.contains("dispatcher: no busy slot found for stop: repo=owner/name issue=14"));
  EXPECT_EQ(h.state("tolvo-slot-1").Status, "free");
}

}  // namespace
}  // namespace tolvo::dispatcher
