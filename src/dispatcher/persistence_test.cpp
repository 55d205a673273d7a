/*
 * Checks how the dispatcher saves and restores its slot table and queue: the exact text and mode
 * of the saved file, which changes write it, how loading treats busy, dead, unknown and free
 * slots, how a restored queue over the cap behaves, and how read and write failures are logged
 * while routing carries on. Each test builds a DispatcherHarness, starts the dispatcher, and
 * usually preloads a state file built with stateJSON. It then compares both memory, through
 * state() and queue(), and the file, through stateText(), so a change can be seen in one but not
 * the other.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/dispatcher_harness.h"

namespace tolvo::dispatcher {
namespace {

using testing::busySlot;
using testing::DispatcherHarness;
using testing::freeSlot;
using testing::issueComment;
using testing::stateJSON;

constexpr const char* kRepo = DispatcherHarness::kRepo;

// Builds a queue entry the way dispatchIssue stores one: the comment holds the command word and
// the intent, and the intent is kept alongside it.
agent::queuedWork queued(std::int64_t issue, const std::string& intent) {
  return {issueComment(issue, "/claude " + intent), intent};
}

class DispatchPersistence : public ::testing::Test {
 protected:
  DispatcherHarness h;
};

TEST_F(DispatchPersistence, SavedFileHasTheExactForm) {
  h.addSlot("tolvo-slot-2");
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(3)}, {"tolvo-slot-2", freeSlot(41)}}));
  // tolvo-slot-1 is busy, so the first free slot in table order takes issue 8; its OpenedPR of 41
  // is kept by the assignment.
  d.dispatchIssue("write docs", issueComment(8, "/claude write docs"));  // to tolvo-slot-2
  // Slots are written in name order whatever order they were added in, indented by two spaces;
  // zero-valued fields such as tolvo-slot-1's opened_pr are omitted, the assigned time keeps its
  // fraction and zone offset, and an empty queue is written as null.
  EXPECT_EQ(h.stateText(),
            "{\n"
            "  \"slots\": {\n"
            "    \"tolvo-slot-1\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 3,\n"
            "      \"assigned_repo\": \"owner/name\",\n"
            "      \"assigned_at\": \"2026-01-02T03:04:05.25-05:00\"\n"
            "    },\n"
            "    \"tolvo-slot-2\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 8,\n"
            "      \"assigned_repo\": \"owner/name\",\n"
            "      \"assigned_at\": \"2026-03-04T05:06:07.5+01:00\",\n"
            "      \"opened_pr\": 41\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(h.stateFile().c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and immediately restored; the file
  // mode must equal 0644 narrowed by that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // The temporary file written first is gone once the save has finished.
  EXPECT_FALSE(std::filesystem::exists(h.stateFile() + ".tmp"));

  // No slot is free now, so issue 9 is queued and the queue is written as an array of entries with
  // the event nested under evt.
  d.dispatchIssue("more", issueComment(9, "/claude more"));
  EXPECT_NE(h.stateText().find("  \"queue\": [\n    {\n      \"evt\": {\n        \"event\": \"issue_comment\","),
            std::string::npos);
}

TEST_F(DispatchPersistence, FollowUpLeavesTheFileAloneAndLaterChangesAreSaved) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  d.dispatchIssue("start", issueComment(8, "/claude start"));
  const std::string assigned = h.stateText();
  struct stat before {};
  ASSERT_EQ(::stat(h.stateFile().c_str(), &before), 0);

  d.dispatchIssue("more", issueComment(8, "/claude more"));  // follow-up to the busy slot
  EXPECT_EQ(h.slot("tolvo-slot-1").wakeupBodies().size(), 2u);
  struct stat after {};
  ASSERT_EQ(::stat(h.stateFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // every save renames a new file into place
  // The text is unchanged as well, so the slot still carries its original assignment.
  EXPECT_EQ(h.stateText(), assigned);

  d.dispatchIssue("other", issueComment(9, "/claude other"));  // queued: saved again
  EXPECT_NE(h.stateText().find("\"intent\": \"other\""), std::string::npos);
}

TEST_F(DispatchPersistence, NoPathNoFile) {
  h.addSlot("tolvo-slot-1");
  // With persistence off, load and save leave the state file alone even though one exists at the
  // harness's path.
  auto& d = h.start({.persist = false});
  h.writeState(stateJSON({{"tolvo-slot-1", busySlot(3)}}));
  d.load();
  // The busy state in the file was not read.
  EXPECT_EQ(h.state("tolvo-slot-1").Status, "free");
  d.dispatchIssue("x", issueComment(8, "/claude x"));
  d.save();
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 8);
  EXPECT_EQ(std::filesystem::directory_entry(h.stateFile()).file_size(),
            stateJSON({{"tolvo-slot-1", busySlot(3)}}).size());  // untouched
  EXPECT_EQ(h.log.lines().size(), 1u);  // only the assignment
}

TEST_F(DispatchPersistence, MissingFileStartsEverythingFreeWithoutALogLine) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  // A missing file is the normal first start: load leaves every slot free and writes no log line.
  d.load();
  EXPECT_TRUE(h.log.lines().empty());
  EXPECT_EQ(h.state("tolvo-slot-1").Status, "free");
  EXPECT_TRUE(h.queue().empty());
  // Loading does not create the file; only the save below does.
  EXPECT_FALSE(h.stateFileExists());
  d.save();
  // A slot that was never assigned still writes status and the zero assigned_at, while issue, repo
  // and opened_pr are left out.
  EXPECT_EQ(h.stateText(),
            "{\n  \"slots\": {\n    \"tolvo-slot-1\": {\n      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n    }\n  },\n  \"queue\": null\n}");
}

TEST_F(DispatchPersistence, RestoreChecksBusySlotsAndKeepsPullRequests) {
  h.addSlot("tolvo-slot-1");
  h.addDeadSlot("tolvo-slot-2");
  h.addSlot("tolvo-slot-3");
  auto& d = h.start();
  // Four cases in one file: a busy slot that answers its health check, a busy slot that cannot be
  // reached, a free slot holding a pull request, and a name that is not configured.
  const std::string file = stateJSON({{"tolvo-slot-1", busySlot(12, kRepo, 5)},
                                      {"tolvo-slot-2", busySlot(7)},
                                      {"tolvo-slot-3", freeSlot(41)},
                                      {"tolvo-slot-9", busySlot(1)}},
                                     {queued(20, "a"), queued(21, "b")});
  h.preload(file);

  // The reachable busy slot is restored as saved, pull request and assigned time included.
  const slotState s1 = h.state("tolvo-slot-1");
  EXPECT_EQ(s1.Status, "busy");
  EXPECT_EQ(s1.AssignedIssue, 12);
  EXPECT_EQ(s1.AssignedRepo, kRepo);
  EXPECT_EQ(s1.OpenedPR, 5);
  EXPECT_EQ(base::formatRFC3339Nano(s1.AssignedAt), "2026-01-02T03:04:05.25-05:00");
  EXPECT_TRUE(h.log.contains("dispatcher: load: restored slot tolvo-slot-1 busy (issue=12 repo=owner/name)"));

  // The unreachable slot's health check failed, so it comes back free with its issue cleared, and
  // the log line carries the underlying error.
  const slotState s2 = h.state("tolvo-slot-2");
  EXPECT_EQ(s2.Status, "free");
  EXPECT_EQ(s2.AssignedIssue, 0);
  const std::string down = h.log.find("dispatcher: load: slot tolvo-slot-2 was busy (issue=7) but healthz failed (healthz unreachable: ");
  EXPECT_TRUE(down.ends_with(") — marking free")) << down;

  // A free slot keeps its pull request number across a restart.
  EXPECT_EQ(h.state("tolvo-slot-3").Status, "free");
  EXPECT_EQ(h.state("tolvo-slot-3").OpenedPR, 41);
  EXPECT_TRUE(h.log.contains(R"(dispatcher: load: ignoring state for unknown slot "tolvo-slot-9")"));
  EXPECT_EQ(h.queue(), (std::vector<agent::queuedWork>{queued(20, "a"), queued(21, "b")}));
  EXPECT_TRUE(h.log.contains("dispatcher: load: restored 2 queued items"));
  EXPECT_EQ(h.stateText(), file);  // loading writes nothing

  // The next save drops the unknown slot and writes the unreachable one as free.
  d.save();
  const auto saved = dispatcherState::parse(h.stateText());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->Slots.contains("tolvo-slot-9"));
  EXPECT_EQ(saved->Slots.at("tolvo-slot-2").Status, "free");
  EXPECT_EQ(saved->Slots.at("tolvo-slot-3").OpenedPR, 41);
}

TEST_F(DispatchPersistence, OversizedRestoredQueueIsKeptAndOnlyShrinks) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  std::vector<agent::queuedWork> queue;
  // Twenty-five entries, more than the 20-item cap that dispatchIssue enforces on new work.
  for (int i = 1; i <= 25; ++i) queue.push_back(queued(100 + i, "task " + std::to_string(i)));
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(1)}}, queue));
  // Loading keeps every restored entry instead of trimming to the cap.
  EXPECT_EQ(h.queue(), queue);
  EXPECT_TRUE(h.log.contains("dispatcher: load: restored 25 queued items"));

  // A new issue is refused because the queue is already at or over the cap.
  d.dispatchIssue("new", issueComment(500, "/claude new"));
  EXPECT_TRUE(h.log.contains("dispatcher: queue full (20 items), rejected issue=500 repo=owner/name"));
  // An issue already queued is updated in place even while the queue is over the cap; issue 110 is
  // entry 10, index 9, and takes the new intent.
  d.dispatchIssue("changed", issueComment(110, "/claude changed"));
  auto now = h.queue();
  ASSERT_EQ(now.size(), 25u);
  EXPECT_EQ(now[9].Intent, "changed");

  d.stopSlotForIssue(kRepo, 1);  // frees the slot; its drain takes the head
  d.waitForBackground();
  now = h.queue();
  // The head, issue 101, went to the freed slot, so issue 102 is now first and the queue is one
  // shorter.
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now.front().Evt.Issue, 102);
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 101);
}

// A drain takes the head off the queue before it delivers. A save that another request makes
// meanwhile must still write that entry, at the head: a crash before the drain's own save would
// otherwise lose a request whose sender was told it is queued.
TEST_F(DispatchPersistence, SaveDuringADrainKeepsTheEntryBeingDelivered) {
  auto& slow = h.addSlot("tolvo-slot-1");
  h.addSlot("tolvo-slot-2");
  std::mutex mu;
  std::condition_variable cv;
  bool checking = false, release = false;
  // tolvo-slot-1's health check blocks until release is set, pausing the drain after it has taken
  // the head entry but before it has delivered it.
  slow.onHealthz([&] {
    std::unique_lock lock(mu);
    checking = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto& d = h.start();
  h.preload(stateJSON({{"tolvo-slot-1", freeSlot()}, {"tolvo-slot-2", busySlot(1)}},
                      {queued(6, "six"), queued(7, "seven")}));
  // Only tolvo-slot-1 is free, so this drain hands it issue 6.
  d.startDrain();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return checking; }));
  }
  d.dispatchIssue("eight", issueComment(8, "/claude eight"));  // queued, and saved
  auto saved = dispatcher::dispatcherState::parse(h.stateText());
  ASSERT_TRUE(saved);
  std::vector<std::int64_t> issues;
  for (const auto& w : saved->Queue) issues.push_back(w.Evt.Issue);
  // The file still lists issue 6 at the head, before 7 and the newly queued 8.
  EXPECT_EQ(issues, (std::vector<std::int64_t>{6, 7, 8}));
  EXPECT_EQ(saved->Queue.front().Intent, "six");
  EXPECT_EQ(h.queue().size(), 2u);  // in memory the drain still holds it

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once released, the drain delivers and saves: issue 6 has left the queue and is now the slot's
  // assignment.
  d.waitForBackground();
  saved = dispatcher::dispatcherState::parse(h.stateText());
  ASSERT_TRUE(saved);
  issues.clear();
  for (const auto& w : saved->Queue) issues.push_back(w.Evt.Issue);
  EXPECT_EQ(issues, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(saved->Slots.at("tolvo-slot-1").AssignedIssue, 6);
}

TEST_F(DispatchPersistence, DamagedOrUnreadableFilesAreReportedOnce) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  // A truncated object fails to parse; one log line reports it and the slot stays free.
  h.preload("{\"slots\": {\"tolvo-slot-1\": {\"status\": \"busy\"");
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"dispatcher: load: unmarshal failed: unexpected end of JSON input"}));
  EXPECT_EQ(h.state("tolvo-slot-1").Status, "free");

  // A damaged file is replaced by the next save.
  d.save();
  EXPECT_TRUE(dispatcherState::parse(h.stateText()));

  // Putting a directory where the file was makes the read fail and, later, the rename of the
  // temporary file onto that path.
  std::filesystem::remove(h.stateFile());
  std::filesystem::create_directory(h.stateFile());
  d.load();
  EXPECT_EQ(h.log.lines().back(), "dispatcher: load: read failed: read " + h.stateFile() + ": is a directory");
  d.save();
  // The save's log line names the step that failed, here the rename.
  EXPECT_TRUE(h.log.lines().back().starts_with("dispatcher: save: rename failed: rename " + h.stateFile() + ".tmp "))
      << h.log.lines().back();
}

TEST_F(DispatchPersistence, UnwritableFolderIsLoggedAndRoutingGoesOn) {
  h.addSlot("tolvo-slot-1");
  // The state file lives in a folder that does not exist, so every save fails when it opens the
  // temporary file.
  auto& d = h.start({.stateFile = h.dir.str() + "/missing/state.json"});
  d.dispatchIssue("x", issueComment(8, "/claude x"));
  EXPECT_TRUE(h.log.contains("dispatcher: save: write failed: open " + h.dir.str() +
                             "/missing/state.json.tmp: no such file or directory"));
  // A failed save is only logged: the slot is still assigned and the acknowledgment comment is
  // still posted.
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 8);
  EXPECT_EQ(h.comments->comments().size(), 1u);
}

}  // namespace
}  // namespace tolvo::dispatcher
