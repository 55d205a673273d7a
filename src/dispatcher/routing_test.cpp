/*
 * Drives the dispatcher's routing through a fake harness that runs slot servers, records posted
 * issue comments and log lines, and saves state to a file. Each test adds slots, starts the
 * dispatcher, may preload saved state, then feeds events through handleEvent or onMatrixMessage.
 * It then checks the wakeup bodies each slot received, its health-check count, the queue, slot
 * state, comments and log text. The order under test is: the slot already on the issue, then the
 * pull-request owner slot, then a walk of free slots each checked by healthz identity, then a
 * capped queue. Stop events free a slot and start a background drain, and Matrix requests are
 * tested both in the default mode and in room-bound mode.
 */
#include <sys/stat.h>

#include <cctype>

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

// Every issueComment the harness builds carries this repository, so expected comments and state
// compare against it.
constexpr const char* kRepo = DispatcherHarness::kRepo;

// Builds the acknowledgement posted when a slot takes new work; comments are compared as whole
// strings, so this must match the dispatcher's wording exactly.
std::string pickedUp(const std::string& slot, const std::string& intent) {
  return "Picked up by **" + slot + "** — I'll get started on: " + intent;
}

// Dereferences the parse result unchecked, so an unparsable body aborts the test; used where only
// single fields of a wakeup body matter.
base::Json parsed(const std::string& body) { return *base::parseJSON(body); }

// Yields 0 when stat fails, such as when the file does not exist. Comparing inodes before and
// after an event tells whether the state file was rewritten: a save gives a new inode, while a
// rejected request leaves it unchanged.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DispatchRouting : public ::testing::Test {
 protected:
  // A fresh harness per test keeps slots, fake servers, recorded comments and the state file from
  // leaking between tests.
  DispatcherHarness h;
};

// One free slot and no prior state: the slot must be identity-checked once before delivery. Only
// the text after the command on its line becomes the intent: the words before it and the second
// line are dropped.
TEST_F(DispatchRouting, FreeSlotIsCheckedThenGivenTheRequest) {
  auto& s1 = h.addSlot("tolvo-slot-1", "tok-1", "!home:example.org");
  auto& d = h.start({.botToken = "bot-token"});
  d.handleEvent(issueComment(12, "Could you /claude fix the login page\nthanks"));

  // Exactly one healthz call shows that the identity check runs once, ahead of the single wakeup.
  EXPECT_EQ(s1.healthzCount(), 1u);
  ASSERT_EQ(s1.wakeupBodies().size(), 1u);
  // A Forgejo request carries the slot's default room and the bot token, but no matrix_source.
  EXPECT_EQ(s1.wakeupBodies()[0],
            R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","forgejo_token":"tok-1",)"
            R"("intent":"fix the login page","issue":12,"matrix_bot_token":"bot-token",)"
            R"("matrix_room_id":"!home:example.org","repo":"owner/name","title":"Issue 12","user":"alice"})");
  // AssignedAt comes from the harness's fixed clock, so it formats to kFixedTimeText.
  const slotState st = h.state("tolvo-slot-1");
  EXPECT_EQ(st.Status, "busy");
  EXPECT_EQ(st.AssignedIssue, 12);
  EXPECT_EQ(st.AssignedRepo, kRepo);
  EXPECT_EQ(base::formatRFC3339Nano(st.AssignedAt), DispatcherHarness::kFixedTimeText);
  EXPECT_EQ(h.comments->comments(),
            (std::vector<RecordedComment>{{kRepo, 12, pickedUp("tolvo-slot-1", "fix the login page")}}));
  EXPECT_TRUE(h.log.contains("dispatcher: assigned issue=12 repo=owner/name to slot=tolvo-slot-1"));
  // The search depends on the saved file's spacing of key, colon and value.
  EXPECT_NE(h.stateText().find("\"assigned_issue\": 12"), std::string::npos);
}

// Comments from the bot login are dropped before the command is read, whether it is a stop or a
// request. Text without the command is ignored without a log line, which is why the log count is 2
// and not 3.
TEST_F(DispatchRouting, EmptyCommandGetsTheDefaultIntentAndBotsAreIgnored) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  d.handleEvent(issueComment(3, "/claude stop", "forgejo-actions"));
  d.handleEvent(issueComment(3, "/claude fix", "forgejo-actions"));
  d.handleEvent(issueComment(3, "just a remark"));
  EXPECT_TRUE(s1.wakeupBodies().empty());
  EXPECT_TRUE(h.comments->comments().empty());
  EXPECT_EQ(h.log.count(R"(dispatcher: ignoring issue_comment from bot user "forgejo-actions")"), 2u);

  // Membership is exact: another spelling of the bot's login is a person.
  d.handleEvent(issueComment(3, "/claude \n", "Forgejo-Actions"));
  // A command followed only by a newline carries no intent, so the placeholder intent is sent.
  ASSERT_EQ(s1.wakeupBodies().size(), 1u);
  EXPECT_EQ(parsed(s1.wakeupBodies()[0])["intent"], "(no specific instructions)");
}

// Preloaded state marks slot-1 busy on issue 12. The health-check count is taken after start and
// preload, so only calls made by the follow-up would change it.
TEST_F(DispatchRouting, FollowUpGoesToTheStickySlotWithoutIdentityCheck) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& s2 = h.addSlot("tolvo-slot-2");
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12)}}));
  const size_t checks = s1.healthzCount();

  d.handleEvent(issueComment(12, "/claude also add tests"));
  // An unchanged count means the follow-up skipped the identity check.
  EXPECT_EQ(s1.healthzCount(), checks);
  ASSERT_EQ(s1.wakeupBodies().size(), 1u);
  EXPECT_EQ(parsed(s1.wakeupBodies()[0])["intent"], "also add tests");
  // Slot-2 received no request at all, not even a health check.
  EXPECT_EQ(s2.server().requests().size(), 0u);
  EXPECT_EQ(h.comments->comments(),
            (std::vector<RecordedComment>{{kRepo, 12, "**tolvo-slot-1** received your follow-up: also add tests"}}));
  EXPECT_TRUE(h.log.contains(
      "dispatcher: routed follow-up for issue=12 repo=owner/name to existing slot=tolvo-slot-1"));
  // A follow-up changes nothing in the slot.
  EXPECT_EQ(base::formatRFC3339Nano(h.state("tolvo-slot-1").AssignedAt), "2026-01-02T03:04:05.25-05:00");
}

// The slot assigned to issue 12 refuses its wakeup with 500. Routing then queues the request and
// never walks to free slot-2.
TEST_F(DispatchRouting, UnreachableStickySlotQueuesWithoutTryingFreeSlots) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& s2 = h.addSlot("tolvo-slot-2");
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12)}}));
  s1.wakeup({500, "busy\n"});

  d.handleEvent(issueComment(12, "/claude first"));
  // A second request for the same issue, from another user, updates the queued entry: one entry
  // remains, holding the newer intent and commenter.
  d.handleEvent(issueComment(12, "/claude second", "carol"));

  EXPECT_EQ(s2.server().requests().size(), 0u);
  ASSERT_EQ(h.queue().size(), 1u);
  EXPECT_EQ(h.queue()[0].Intent, "second");
  EXPECT_EQ(h.queue()[0].Evt.User, "carol");
  // Each of the two attempts tried the sticky slot and logged the failure, so the line appears
  // twice.
  EXPECT_EQ(h.log.count("dispatcher: sticky slot tolvo-slot-1 unreachable, falling back to queue: "
                        "slot returned HTTP 500: busy"),
            2u);
  EXPECT_TRUE(h.log.contains("dispatcher: queued issue=12 repo=owner/name (queue len=1)"));
  EXPECT_TRUE(h.log.contains("dispatcher: updated queued intent for issue=12 repo=owner/name"));
  EXPECT_EQ(h.comments->comments(),
            (std::vector<RecordedComment>{
                {kRepo, 12,
                 "All slots are currently busy — your request has been queued and will be picked up "
                 "when one becomes available."},
                {kRepo, 12, "Your request is already queued — updated the intent to: second"}}));
}

// freeSlot(57) records that slot-1 opened pull request 57 while free. A comment on issue 57 goes
// to that slot, and no other slot gets a wakeup.
TEST_F(DispatchRouting, PullRequestOwnerIsPreferredOverOtherFreeSlots) {
  auto& owner = h.addSlot("tolvo-slot-1");
  for (const char* other : {"tolvo-slot-2", "tolvo-slot-3", "tolvo-slot-4"}) h.addSlot(other);
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", freeSlot(57)}, {"tolvo-slot-2", freeSlot(56)}}));
  // Posting comments fails from here on, yet the recorder still lists the attempt; the assignment
  // must not depend on the comment succeeding.
  h.comments->failWith("forgejo down");

  d.handleEvent(issueComment(57, "/claude address the review"));
  ASSERT_EQ(owner.wakeupBodies().size(), 1u);
  for (const char* other : {"tolvo-slot-2", "tolvo-slot-3", "tolvo-slot-4"}) {
    EXPECT_TRUE(h.slot(other).wakeupBodies().empty()) << other;
  }
  const slotState st = h.state("tolvo-slot-1");
  EXPECT_EQ(st.Status, "busy");
  EXPECT_EQ(st.AssignedIssue, 57);
  // Taking the new work clears the slot's pull-request record.
  EXPECT_EQ(st.OpenedPR, 0);
  EXPECT_TRUE(h.log.contains(
      "dispatcher: routed PR follow-up for issue=57 repo=owner/name to PR-owner slot=tolvo-slot-1"));
  EXPECT_EQ(h.comments->comments(),
            (std::vector<RecordedComment>{{kRepo, 57, pickedUp("tolvo-slot-1", "address the review")}}));
  EXPECT_TRUE(h.log.contains("dispatcher: post PR-owner ack comment failed: forgejo down"));

  // Unrelated work leaves a free slot's pull-request record alone.
  d.handleEvent(issueComment(70, "/claude unrelated"));
  d.handleEvent(issueComment(71, "/claude unrelated"));
  d.handleEvent(issueComment(72, "/claude unrelated"));
  EXPECT_EQ(h.state("tolvo-slot-2").Status, "busy");
  EXPECT_EQ(h.state("tolvo-slot-2").OpenedPR, 56);
}

// The owner slot fails its health check with 503. The request then falls back to the free-slot
// walk, which gives it to slot-2.
TEST_F(DispatchRouting, FailedPullRequestOwnerFallsBackToOtherSlotsThenTheQueue) {
  auto& owner = h.addSlot("tolvo-slot-1");
  auto& other = h.addSlot("tolvo-slot-2");
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", freeSlot(57)}}));
  owner.healthz({503, "starting"});

  d.handleEvent(issueComment(57, "/claude fix the review"));
  EXPECT_TRUE(h.log.contains(
      "dispatcher: PR-owner slot tolvo-slot-1 identity check failed: healthz returned 503"));
  // The owner already failed its check in this routing, so the free-slot walk skips it rather than
  // checking it again.
  EXPECT_EQ(owner.healthzCount(), 1u);  // not tried twice in one routing
  ASSERT_EQ(other.wakeupBodies().size(), 1u);
  EXPECT_TRUE(h.log.contains("dispatcher: assigned issue=57 repo=owner/name to slot=tolvo-slot-2"));
  EXPECT_EQ(h.comments->comments().back(),
            (RecordedComment{kRepo, 57, pickedUp("tolvo-slot-2", "fix the review")}));
  // The owner was never assigned, so its pull-request record stays.
  EXPECT_EQ(h.state("tolvo-slot-1").OpenedPR, 57);

  // With no other slot free, the request waits in the queue instead of vanishing.
  owner.healthz({200, ""});
  owner.wakeup({500, "crashed"});
  h.preload(stateJSON({{"tolvo-slot-1", freeSlot(59)}}));
  d.handleEvent(issueComment(59, "/claude pr 59 please"));
  EXPECT_TRUE(h.log.contains(
      "dispatcher: PR-owner slot tolvo-slot-1 unreachable: slot returned HTTP 500: crashed"));
  const auto queue = h.queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.back().Evt.Issue, 59);
  EXPECT_EQ(queue.back().Intent, "pr 59 please");
  EXPECT_EQ(h.comments->comments().back().body,
            "All slots are currently busy — your request has been queued and will be picked up "
            "when one becomes available.");
}

// Three ways a free slot fails in one walk. Slot-1's healthz names another slot, so it fails the
// identity check. Slot-2 refuses the wakeup with 500. Slot-3 has no server. With all three failing
// the request is queued and every slot stays free.
TEST_F(DispatchRouting, FreeSlotWalkPassesOverSlotsThatFail) {
  auto& wrong = h.addSlot("tolvo-slot-1");
  auto& busy = h.addSlot("tolvo-slot-2");
  h.addDeadSlot("tolvo-slot-3");
  auto& d = h.start();
  wrong.healthz({200, R"({"slot":"tolvo-slot-9"})"});
  busy.wakeup({500, "busy\n"});

  d.handleEvent(issueComment(5, "/claude do it"));
  EXPECT_TRUE(h.log.contains("dispatcher: slot tolvo-slot-1 identity check failed: identity mismatch: "
                             "expected \"tolvo-slot-1\", got \"tolvo-slot-9\""));
  EXPECT_TRUE(h.log.contains("dispatcher: slot tolvo-slot-2 unreachable: slot returned HTTP 500: busy"));
  // The unreachable error's wording after this prefix is not fixed, so the test matches the prefix
  // only; a non-empty result means it was found.
  EXPECT_NE(h.log.find("dispatcher: slot tolvo-slot-3 identity check failed: healthz unreachable: "), "");
  EXPECT_TRUE(wrong.wakeupBodies().empty());  // a mismatch is never delivered to
  EXPECT_EQ(busy.wakeupBodies().size(), 1u);
  ASSERT_EQ(h.queue().size(), 1u);
  for (const auto& s : h.d->slotsSnapshot()) EXPECT_EQ(s.Status, "free") << s.Config.Name;

  // Once one of them answers properly it takes the next request; the queue keeps the first.
  busy.wakeup({202, ""});
  d.handleEvent(issueComment(6, "/claude next"));
  EXPECT_EQ(h.state("tolvo-slot-2").AssignedIssue, 6);
  EXPECT_TRUE(h.log.contains("dispatcher: assigned issue=6 repo=owner/name to slot=tolvo-slot-2"));
  EXPECT_EQ(h.queue().size(), 1u);
}

// With the only slot busy, issues 2 to 21 queue 20 requests, which reaches the cap, so issue 22 is
// rejected.
TEST_F(DispatchRouting, QueueIsCappedAndUpdatedInPlace) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(1)}}));
  for (int issue = 2; issue <= 21; ++issue) {
    d.handleEvent(issueComment(issue, "/claude task " + std::to_string(issue)));
  }
  EXPECT_TRUE(h.log.contains("dispatcher: queued issue=21 repo=owner/name (queue len=20)"));
  ASSERT_EQ(h.queue().size(), 20u);

  // The inode and text are taken before the rejection to prove that a rejected request writes no
  // state.
  const ino_t before = inode(h.stateFile());
  const std::string saved = h.stateText();
  h.comments->failWith("nope");
  d.handleEvent(issueComment(22, "/claude one too many"));
  EXPECT_TRUE(h.log.contains("dispatcher: queue full (20 items), rejected issue=22 repo=owner/name"));
  EXPECT_TRUE(h.log.contains("dispatcher: post queue-full-ack comment failed: nope"));
  EXPECT_EQ(h.comments->comments().back(),
            (RecordedComment{kRepo, 22, "The request queue is full (20 items). Please retry later."}));
  EXPECT_EQ(inode(h.stateFile()), before);  // a rejection is not saved
  EXPECT_EQ(h.stateText(), saved);
  h.comments->failWith("");

  // A queued issue is still updated while the queue is full, in its place.
  d.handleEvent(issueComment(5, "/claude new plan", "dave"));
  const auto queue = h.queue();
  ASSERT_EQ(queue.size(), 20u);
  EXPECT_EQ(queue[3].Evt.Issue, 5);
  EXPECT_EQ(queue[3].Intent, "new plan");
  EXPECT_EQ(queue[3].Evt.User, "dave");
  EXPECT_EQ(queue[3].Evt.Comment, "/claude new plan");
  EXPECT_EQ(h.comments->comments().back(),
            (RecordedComment{kRepo, 5, "Your request is already queued — updated the intent to: new plan"}));
  EXPECT_NE(inode(h.stateFile()), before);
}

// Slot-1 is preloaded busy on issue 12 with one request waiting in the queue. The command word
// Stop is matched regardless of case.
TEST_F(DispatchRouting, StopFreesTheSlotAndStartsADrain) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  agent::queuedWork waiting{issueComment(30, "/claude later"), "later"};
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12, kRepo, 9)}}, {waiting}));

  d.handleEvent(issueComment(12, "/claude Stop"));
  // The drain runs in the background; without waiting, the second wakeup might not have arrived
  // yet.
  d.waitForBackground();
  const auto bodies = s1.wakeupBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // A stop body carries only the event, issue and repository.
  EXPECT_EQ(bodies[0], R"({"event":"stop","issue":12,"repo":"owner/name"})");
  EXPECT_EQ(parsed(bodies[1])["issue"], 30);  // the drain after the stop
  EXPECT_TRUE(h.log.contains("dispatcher: slot tolvo-slot-1 marked free after stop"));
  EXPECT_EQ(h.comments->comments().front(), (RecordedComment{kRepo, 12, "Stopping work on this issue."}));
  EXPECT_EQ(h.comments->comments().back(), (RecordedComment{kRepo, 30, pickedUp("tolvo-slot-1", "later")}));
  EXPECT_TRUE(h.log.contains("dispatcher: queue drain: assigned issue=30 repo=owner/name to slot=tolvo-slot-1"));
  EXPECT_EQ(h.state("tolvo-slot-1").OpenedPR, 0);
  EXPECT_TRUE(h.queue().empty());
}

// No slot works on issue 12. The stop still posts its acknowledgement, which is recorded even
// though posting fails, but it frees nothing.
TEST_F(DispatchRouting, StopWithoutAWorkingSlotStillAnswersThePerson) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  agent::queuedWork waiting{issueComment(30, "/claude later"), "later"};
  h.preload(stateJSON({{"tolvo-slot-1", freeSlot()}}, {waiting}));
  h.comments->failWith("503");

  // The word cancel takes the stop path, as the stop log line shows.
  d.handleEvent(issueComment(12, "/claude cancel"));
  d.waitForBackground();
  EXPECT_TRUE(h.log.contains("dispatcher: no busy slot found for stop: repo=owner/name issue=12"));
  EXPECT_TRUE(h.log.contains("dispatcher: post stop-ack comment failed: 503"));
  EXPECT_EQ(h.comments->comments(), (std::vector<RecordedComment>{{kRepo, 12, "Stopping work on this issue."}}));
  EXPECT_TRUE(s1.wakeupBodies().empty());  // nothing was freed, so nothing drains
  EXPECT_EQ(h.queue().size(), 1u);
}

// A merged pull request on issue 12 stops the slot assigned to it. Even though the stop signal
// gets 500, the slot is freed and saved.
TEST_F(DispatchRouting, StopWhoseMessageFailsStillFreesTheSlot) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12, kRepo, 9)}}));
  s1.wakeup({500, "gone"});
  const ino_t before = inode(h.stateFile());

  // The event is serialised and parsed back, so it goes through the same parsing as a received
  // wakeup.
  base::Json closed = {{"event", "pull_request_closed"}, {"repo", kRepo}, {"issue", 12}, {"status", "merged"}};
  d.handleEvent(*agent::wakeupEvent::parse(base::toJSON(closed)));
  d.waitForBackground();
  EXPECT_TRUE(h.log.contains("dispatcher: PR#12 merged in repo=owner/name — stopping any assigned slot"));
  EXPECT_TRUE(h.log.contains("dispatcher: stop signal to slot tolvo-slot-1 failed: slot returned HTTP 500: gone"));
  const slotState st = h.state("tolvo-slot-1");
  EXPECT_EQ(st.Status, "free");
  EXPECT_EQ(st.AssignedIssue, 0);
  EXPECT_EQ(st.AssignedRepo, "");
  EXPECT_EQ(st.OpenedPR, 0);
  // The time of the last assignment stays, also in the saved file.
  EXPECT_EQ(base::formatRFC3339Nano(st.AssignedAt), "2026-01-02T03:04:05.25-05:00");
  EXPECT_NE(inode(h.stateFile()), before);
  EXPECT_NE(h.stateText().find("\"assigned_at\": \"2026-01-02T03:04:05.25-05:00\""), std::string::npos);
  EXPECT_TRUE(h.comments->comments().empty());  // a closed pull request gets no comment
}

// Neither event touches a slot or writes state, so no state file is created. The unknown type is
// logged quoted, with its newline escaped.
TEST_F(DispatchRouting, OtherEventsAreOnlyLogged) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  agent::wakeupEvent run;
  run.Event = "action_run";
  run.Repo = kRepo;
  run.Branch = "main";
  run.Status = "failure";
  d.handleEvent(run);
  agent::wakeupEvent other;
  other.Event = "push\n";
  d.handleEvent(other);
  EXPECT_TRUE(h.log.contains("dispatcher: action_run event repo=owner/name branch=main status=failure (no action)"));
  EXPECT_TRUE(h.log.contains(R"(dispatcher: ignoring event type "push\n")"));
  EXPECT_EQ(s1.server().requests().size(), 0u);
  EXPECT_FALSE(h.stateFileExists());
  // One logger for everything, each line with its date and time.
  const std::string shape = "####/##/## ##:##:## dispatcher: ";
  ASSERT_EQ(h.log.rawLines().size(), 2u);
  for (const auto& line : h.log.rawLines()) {
    ASSERT_GT(line.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      // The cast to unsigned char keeps isdigit defined for bytes above 127.
      const bool ok = shape[i] == '#' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
      EXPECT_TRUE(ok) << line;
    }
  }
}

// Every kind of acknowledgement fails here, and each must log its own label. Issue 1 takes the
// only slot and gets a follow-up. Issue 2 is queued and then updated. Stopping issue 1 frees the
// slot, and the drain assigns issue 2.
TEST_F(DispatchRouting, EveryFailedAcknowledgementIsLogged) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  h.comments->failWith("boom");
  d.handleEvent(issueComment(1, "/claude a"));  // assigned
  d.handleEvent(issueComment(1, "/claude b"));  // follow-up
  d.handleEvent(issueComment(2, "/claude c"));  // queued
  d.handleEvent(issueComment(2, "/claude d"));  // updated
  d.handleEvent(issueComment(1, "/claude stop"));
  d.waitForBackground();  // the drain hands issue 2 to the freed slot
  for (const char* line : {"dispatcher: post ack comment failed: boom",
                           "dispatcher: post follow-up ack comment failed: boom",
                           "dispatcher: post queued-ack comment failed: boom",
                           "dispatcher: post queue-update-ack comment failed: boom",
                           "dispatcher: post stop-ack comment failed: boom",
                           "dispatcher: post queue-drain ack failed: boom"}) {
    EXPECT_TRUE(h.log.contains(line)) << line;
  }
  // AssignedIssue of 2 confirms the drain ran despite every failed comment.
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 2);
}

// ---- Matrix, any mode ----

TEST_F(DispatchRouting, MatrixRequestsPreferTheirRoomsSlotAndGetNoComment) {
  // Slot-1 is bound to room a. A Matrix request goes to its room's slot before any other free slot
  // and posts no issue comment. The intent loses the surrounding spaces.
  auto& roomSlot = h.addSlot("tolvo-slot-1", "", "!a:example.org");
  h.addSlot("tolvo-slot-2");
  h.addSlot("tolvo-slot-3");
  auto& d = h.start({.botToken = "bot"});

  d.handleEvent(matrixMessage("!a:example.org", "  build the thing  "));
  EXPECT_TRUE(h.log.contains(
      R"(dispatcher: matrix_message room=!a:example.org user=@bob:example.org intent="build the thing")"));
  ASSERT_EQ(roomSlot.wakeupBodies().size(), 1u);
  // A Matrix dispatch carries issue 0, an empty repository and matrix_source true, and names the
  // message's own room.
  EXPECT_EQ(roomSlot.wakeupBodies()[0],
            R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","intent":"build the thing",)"
            R"("issue":0,"matrix_bot_token":"bot","matrix_room_id":"!a:example.org","matrix_source":true,)"
            R"("repo":"","title":"Matrix message from @bob:example.org","user":"@bob:example.org"})");
  EXPECT_TRUE(h.log.contains("dispatcher: assigned issue=0 repo= to slot=tolvo-slot-1"));
  EXPECT_TRUE(h.comments->comments().empty());

  // The slot busy with a Matrix request is sticky for every Matrix request, whatever its room.
  d.handleEvent(matrixMessage("!b:example.org", ""));
  ASSERT_EQ(roomSlot.wakeupBodies().size(), 2u);
  const base::Json followUp = parsed(roomSlot.wakeupBodies()[1]);
  EXPECT_EQ(followUp["intent"], "(no specific instructions)");
  EXPECT_EQ(followUp["matrix_room_id"], "!b:example.org");
  EXPECT_TRUE(h.log.contains("dispatcher: routed follow-up for issue=0 repo= to existing slot=tolvo-slot-1"));

  // Unreachable: one queued Matrix request, replaced by the next rather than added to.
  roomSlot.wakeup({500, "down"});
  d.handleEvent(matrixMessage("!b:example.org", "first"));
  d.handleEvent(matrixMessage("!c:example.org", "second"));
  const auto queue = h.queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Intent, "second");
  EXPECT_EQ(queue[0].Evt.MatrixRoomID, "!c:example.org");
  EXPECT_TRUE(h.comments->comments().empty());
}

// The room's slot has no server and fails its check. The request is queued without trying slot-2,
// which sees no request at all.
TEST_F(DispatchRouting, MatrixRequestWhoseRoomSlotFailsIsQueuedNotSentElsewhere) {
  h.addDeadSlot("tolvo-slot-1", "!a:example.org");
  auto& other = h.addSlot("tolvo-slot-2");
  auto& d = h.start();
  d.handleEvent(matrixMessage("!a:example.org", "hello"));
  EXPECT_NE(h.log.find("dispatcher: bound-room slot tolvo-slot-1 identity check failed: healthz unreachable: "), "");
  EXPECT_EQ(other.server().requests().size(), 0u);
  ASSERT_EQ(h.queue().size(), 1u);
  EXPECT_TRUE(h.log.contains("dispatcher: queued issue=0 repo= (queue len=1)"));
}

// A bound-room slot that passes its check but answers 503 is logged as unreachable, and the
// request is queued.
TEST_F(DispatchRouting, BoundRoomSlotThatRefusesTheDeliveryIsLogged) {
  auto& roomSlot = h.addSlot("tolvo-slot-1", "", "!a:example.org");
  auto& d = h.start();
  roomSlot.wakeup({503, "later"});
  d.handleEvent(matrixMessage("!a:example.org", "hello"));
  EXPECT_TRUE(h.log.contains("dispatcher: bound-room slot tolvo-slot-1 unreachable: slot returned HTTP 503: later"));
  EXPECT_EQ(h.queue().size(), 1u);
}

// ---- Matrix, bound mode ----

class DispatchMatrixBound : public ::testing::Test {
 protected:
  // Same harness as above; this fixture groups the tests that start the dispatcher in room-bound
  // mode.
  DispatcherHarness h;
};

// In bound mode onMatrixMessage takes room, sender and raw text, and only text starting with the
// command prefix is acted on.
TEST_F(DispatchMatrixBound, BusySlotGetsAFollowUpAndKeepsItsAssignment) {
  auto& roomSlot = h.addSlot("tolvo-slot-1", "", "!a:example.org");
  auto& d = h.start({.roomBound = true});
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12)}}));
  const ino_t before = inode(h.stateFile());
  const size_t checks = roomSlot.healthzCount();

  d.onMatrixMessage("!a:example.org", "@bob:example.org", "!claude how is it going?");
  // The busy slot gets the follow-up with no health check. Its assignment stays on issue 12, and
  // the state file is not rewritten.
  EXPECT_EQ(roomSlot.healthzCount(), checks);
  ASSERT_EQ(roomSlot.wakeupBodies().size(), 1u);
  EXPECT_EQ(parsed(roomSlot.wakeupBodies()[0])["intent"], "how is it going?");
  EXPECT_TRUE(h.log.contains("dispatcher: delivered matrix follow-up room=!a:example.org to busy slot=tolvo-slot-1"));
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 12);
  EXPECT_EQ(inode(h.stateFile()), before);

  // A refused follow-up is only logged; bound mode does not queue it.
  roomSlot.wakeup({500, "busy"});
  d.onMatrixMessage("!a:example.org", "@bob:example.org", "!claude again");
  EXPECT_TRUE(h.log.contains("dispatcher: matrix follow-up to busy slot tolvo-slot-1 failed: slot returned HTTP 500: busy"));
  EXPECT_TRUE(h.queue().empty());
}

// In bound mode, a message from a room no slot is bound to is dropped.
TEST_F(DispatchMatrixBound, FreeSlotTakesTheRoomsMessagesOthersAreDropped) {
  auto& roomSlot = h.addSlot("tolvo-slot-1", "", "!a:example.org");
  auto& other = h.addSlot("tolvo-slot-2");
  auto& d = h.start({.roomBound = true});

  d.onMatrixMessage("!z:example.org", "@bob:example.org", "!claude anyone?");
  EXPECT_TRUE(h.log.contains("dispatcher: matrix_message from unbound room !z:example.org — dropping (bound mode)"));
  // Text that does not start with the command prefix is ignored without any log line, which the
  // count of 2 proves.
  d.onMatrixMessage("!a:example.org", "@bob:example.org", "not for the agents !claude");
  EXPECT_EQ(h.log.lines().size(), 2u);  // the matrix_message line and the drop; the chatter: nothing

  // A record POSTed with a repository and issue still makes Matrix work: issue 0, no repository.
  agent::wakeupEvent e = testing::matrixMessage("!a:example.org", "start");
  e.Repo = kRepo;
  e.Issue = 4;
  d.handleEvent(e);
  ASSERT_EQ(roomSlot.wakeupBodies().size(), 1u);
  const slotState st = h.state("tolvo-slot-1");
  EXPECT_EQ(st.Status, "busy");
  EXPECT_EQ(st.AssignedIssue, 0);
  EXPECT_EQ(st.AssignedRepo, "");
  EXPECT_EQ(base::formatRFC3339Nano(st.AssignedAt), DispatcherHarness::kFixedTimeText);
  EXPECT_TRUE(h.log.contains("dispatcher: matrix dispatch room=!a:example.org assigned to slot=tolvo-slot-1"));
  EXPECT_NE(h.stateText().find("\"status\": \"busy\""), std::string::npos);
  EXPECT_EQ(other.server().requests().size(), 0u);
  EXPECT_TRUE(h.comments->comments().empty());
  // An empty room id is never bound; only rooms that a slot names are.
  EXPECT_FALSE(d.isRoomBound(""));
  EXPECT_TRUE(d.isRoomBound("!a:example.org"));
}

// Both room slots fail, one with no server and one refusing with 500. Bound mode drops each
// message: nothing is queued, no state is written and every slot stays free.
TEST_F(DispatchMatrixBound, FailingFreeSlotDropsTheMessage) {
  h.addDeadSlot("tolvo-slot-1", "!a:example.org");
  auto& refusing = h.addSlot("tolvo-slot-2", "", "!b:example.org");
  auto& d = h.start({.roomBound = true});
  refusing.wakeup({500, "no"});

  d.onMatrixMessage("!a:example.org", "@bob:example.org", "!claude hi");
  d.onMatrixMessage("!b:example.org", "@bob:example.org", "!claude hi");
  EXPECT_NE(h.log.find("dispatcher: matrix dispatch: slot tolvo-slot-1 identity check failed: healthz unreachable: "), "");
  EXPECT_TRUE(h.log.contains("dispatcher: matrix dispatch: slot tolvo-slot-2 unreachable: slot returned HTTP 500: no"));
  EXPECT_TRUE(h.queue().empty());
  EXPECT_FALSE(h.stateFileExists());
  for (const auto& s : d.slotsSnapshot()) EXPECT_EQ(s.Status, "free");
}

// dispatchMatrixBound is called directly with a room that no slot names, so the message is dropped
// and logged.
TEST_F(DispatchMatrixBound, RoomThatNoSlotNamesIsDroppedByTheBoundRouter) {
  h.addSlot("tolvo-slot-1", "", "!a:example.org");
  auto& d = h.start({.roomBound = true});
  d.dispatchMatrixBound("x", matrixMessage("!q:example.org", "x"));
  EXPECT_TRUE(h.log.contains("dispatcher: matrix_message room=!q:example.org bound to no slot — dropped (room-bound routing)"));
}

}  // namespace
}  // namespace tolvo::dispatcher
