// The dispatcher killed with SIGKILL at random moments while requests are queued, slots are freed
// and the queue drains, then started again on the same state file, round after round. After every
// kill the state file must be a whole JSON document of the expected shape, and every request whose
// sender was told "queued" must still be in that file's queue or have reached a slot.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "fakes/fake_slot.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"
#include "fault/fault_support.h"

namespace tolvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 25;
constexpr int kRequestsPerRound = 8;
constexpr int kMaxIssue = kRounds * kRequestsPerRound + 1;
constexpr const char* kQueuedAck =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

std::string requestEvent(int issue, const std::string& comment) {
  return base::toJSON(base::OrderedJson{{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue},
                                        {"title", "T"}, {"user", "alice"}, {"comment", comment}});
}

// The issue number in ".../issues/N/comments".
int commentIssue(const std::string& path) {
  const std::string prefix = "/api/v1/repos/o/r/issues/";
  if (!path.starts_with(prefix)) return 0;
  return std::atoi(path.c_str() + prefix.size());
}

// Checks the whole document; returns the issues waiting in its queue. An empty `problem` on
// success.
std::set<int> checkState(const std::string& text, const std::set<std::string>& slotNames,
                         std::string& problem) {
  std::set<int> queued;
  auto doc = base::parseJSON(text);
  if (!doc) {
    problem = "does not parse: " + doc.error().message();
    return queued;
  }
  if (!doc->is_object() || doc->size() != 2 || !doc->contains("slots") || !doc->contains("queue")) {
    problem = "not an object with exactly slots and queue";
    return queued;
  }
  const auto& slots = (*doc)["slots"];
  std::set<std::string> names;
  for (const auto& [name, slot] : slots.items()) {
    names.insert(name);
    const bool statusOK = slot.is_object() && slot.contains("status") &&
                          (slot["status"] == "free" || slot["status"] == "busy");
    if (!statusOK || !slot.contains("assigned_at") || !slot["assigned_at"].is_string()) {
      problem = "bad slot record for " + name + ": " + slot.dump();
      return queued;
    }
    if (slot["status"] == "busy" && slot.value("assigned_issue", 0) <= 0) {
      problem = "busy slot without an issue: " + slot.dump();
      return queued;
    }
  }
  if (names != slotNames) {
    problem = "slots " + slots.dump() + " are not the configured ones";
    return queued;
  }
  const auto& queue = (*doc)["queue"];
  if (!queue.is_null() && (!queue.is_array() || queue.empty())) {
    problem = "queue is neither null nor a non-empty array: " + queue.dump();
    return queued;
  }
  if (queue.is_array()) {
    for (const auto& entry : queue) {
      if (!entry.is_object() || !entry.contains("evt") || !entry["evt"].is_object() ||
          !entry.contains("intent") || !entry["intent"].is_string() ||
          entry["evt"].value("repo", "") != "o/r" || entry["evt"].value("issue", 0) <= 0) {
        problem = "bad queue entry: " + entry.dump();
        return queued;
      }
      queued.insert(entry["evt"]["issue"].get<int>());
    }
  }
  return queued;
}

class DispatcherCrash : public ::testing::Test {
 protected:
  DispatcherCrash() {
    for (auto* slot : {&s1, &s2}) {
      // A listener that takes a moment to answer its health check, as real ones on a busy machine
      // do; it keeps a drain's entry in flight long enough for other work to happen meanwhile.
      slot->onHealthz([] { std::this_thread::sleep_for(30ms); });
    }
    for (int issue = 1; issue <= kMaxIssue; ++issue) {
      forgejo.answer("/api/v1/repos/o/r/issues/" + std::to_string(issue) + "/comments",
                     {201, R"({"id":1})", "application/json"});
    }
  }

  // Issues whose sender was told "queued".
  std::set<int> acknowledgedQueued() const {
    std::set<int> out;
    for (const auto& r : forgejo.requests()) {
      auto body = base::parseJSON(r.body);
      if (body && body->is_object() && body->value("body", "") == kQueuedAck) out.insert(commentIssue(r.path));
    }
    return out;
  }
  // Issues handed to a slot in a dispatch message.
  std::set<int> delivered() const {
    std::set<int> out;
    for (const auto* slot : {&s1, &s2}) {
      for (const auto& body : slot->wakeupBodies()) {
        auto msg = base::parseJSON(body);
        if (msg && msg->is_object() && msg->value("event", "") == "dispatch") out.insert(msg->value("issue", 0));
      }
    }
    return out;
  }

  TempDir dir;
  FakeSlot s1{"s1"}, s2{"s2"};
  RecordingServer forgejo;
};

TEST_F(DispatcherCrash, KilledAtRandomMomentsLosesNoQueuedRequest) {
  std::uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("TOLVO_FAULT_SEED")) seed = std::strtoull(fixed, nullptr, 10);
  std::cout << "DispatcherCrash seed " << seed << " (set TOLVO_FAULT_SEED to replay)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  const std::string stateFile = dir.str() + "/state.json";
  const std::set<std::string> names = {"s1", "s2"};
  int nextIssue = 1;
  size_t unparsedStarts = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    TolvoProcess dispatcher(dispatcherCommand(
        {port, {{"s1", s1.url()}, {"s2", s2.url()}}, forgejo.url(), stateFile, ""}));
    ASSERT_TRUE(waitHealthy(url)) << dispatcher.err();

    // Each worker gets its own seed, drawn here, so a run replays from the one printed seed as far
    // as our side goes.
    const std::uint64_t requestSeed = rng(), freeSeed = rng();
    const int firstIssue = nextIssue;
    nextIssue += kRequestsPerRound;
    std::atomic<bool> killed{false};
    std::atomic<int> answered{0};
    std::thread requester([&, requestSeed, firstIssue] {
      std::mt19937_64 r(requestSeed);
      base::HttpClient client(30s);
      for (int i = 0; i < kRequestsPerRound && !killed; ++i) {
        const int issue = firstIssue + i;
        if (client.postJSON(url + "/wakeup", requestEvent(issue, "/claude task " + std::to_string(issue)))) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 40));
      }
      answered = kRequestsPerRound;
    });
    std::thread freer([&, freeSeed, firstIssue] {
      std::mt19937_64 r(freeSeed);
      base::HttpClient client(30s);
      while (!killed) {
        if (r() % 5 == 0 && firstIssue > 1) {
          // A stop on some earlier issue: frees its slot if one still works on it.
          const int issue = 1 + static_cast<int>(r() % static_cast<unsigned>(firstIssue - 1));
          (void)client.postJSON(url + "/wakeup", requestEvent(issue, "/claude stop"));
        } else {
          (void)client.postJSON(url + "/slot/free", r() % 2 ? R"({"slot":"s1"})" : R"({"slot":"s2"})");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 80));
      }
    });

    // The moment: after a few requests were handled (none, at times: a kill during start-up), so
    // that a slow machine still sees work in flight, then anywhere in the next half second.
    const int handled = pick(0, 3);
    const auto waitStart = Clock::now();
    while (answered < handled && since(waitStart) < 30s) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 500)));
    dispatcher.stop(SIGKILL);
    killed = true;
    requester.join();
    freer.join();

    if (dispatcher.err().find("dispatcher: load: unmarshal failed") != std::string::npos ||
        dispatcher.err().find("dispatcher: load: read failed") != std::string::npos) {
      ++unparsedStarts;
    }

    auto text = base::readFile(stateFile);
    std::set<int> queued;
    if (text) {
      std::string problem;
      queued = checkState(*text, names, problem);
      ASSERT_EQ(problem, "") << *text;
    } else {
      ASSERT_TRUE(text.error().notFound()) << text.error().message();
    }
    const std::set<int> reached = delivered();
    for (int issue : acknowledgedQueued()) {
      EXPECT_TRUE(queued.contains(issue) || reached.contains(issue))
          << "issue " << issue << " was acknowledged as queued, is not in the state file's queue and "
          << "never reached a slot; state file:\n" << text.value_or("(none)") << "\nlog:\n" << dispatcher.err();
    }
    if (HasFailure()) return;
  }
  EXPECT_EQ(unparsedStarts, 0u) << "a restart could not read the state file";

  // Once more, left running: freeing slots until the queue is empty hands every request that was
  // ever acknowledged as queued to a slot.
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  TolvoProcess dispatcher(dispatcherCommand({port, {{"s1", s1.url()}, {"s2", s2.url()}}, forgejo.url(), stateFile, ""}));
  ASSERT_TRUE(waitHealthy(url)) << dispatcher.err();
  base::HttpClient client(30s);
  for (int i = 0; i < 200; ++i) {
    auto queue = client.get(url + "/queue");
    ASSERT_TRUE(queue) << queue.error().message();
    if (queue->body == "[]\n") break;
    (void)client.postJSON(url + "/slot/free", i % 2 ? R"({"slot":"s1"})" : R"({"slot":"s2"})");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(client.get(url + "/queue")->body, "[]\n") << dispatcher.err();
  // The last drain may still be on its way to the slot.
  const std::set<int> acked = acknowledgedQueued();
  for (int i = 0; i < 100; ++i) {
    const std::set<int> reached = delivered();
    if (std::includes(reached.begin(), reached.end(), acked.begin(), acked.end())) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::set<int> reached = delivered();
  for (int issue : acked) EXPECT_TRUE(reached.contains(issue)) << "issue " << issue << " never reached a slot";
  // The run did what it is meant to exercise.
  EXPECT_GE(acked.size(), 10u) << "too few requests were queued to test anything";
  std::cout << "DispatcherCrash: " << kRounds << " kills, " << acked.size() << " requests acknowledged as queued, "
            << reached.size() << " issues reached a slot" << std::endl;
  EXPECT_EQ(dispatcher.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tolvo::testing
