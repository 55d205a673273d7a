// Many requests, frees and drains at once against slots that answer with small delays; afterwards
// no slot was ever given two pieces of work at a time, every request was either handed out once
// or turned away as the queue was full, and the state file always parsed.
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fakes/dispatcher_harness.h"

namespace tolvo::dispatcher {
namespace {

using testing::DispatcherHarness;

constexpr int kSlots = 4;
constexpr int kSenders = 6;
constexpr int kRequestsPerSender = 20;
constexpr const char* kQueueFull = "The request queue is full (20 items). Please retry later.";

void jitter(std::mt19937& rng) {
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
}

// What the fake slots saw: the issue each is working on, and every issue handed out.
struct Ledger {
  std::mutex mu;
  std::map<std::string, std::int64_t> working;
  std::map<std::int64_t, int> handedOut;
  std::vector<std::string> problems;

  void dispatched(const std::string& slot, std::int64_t issue) {
    std::lock_guard lock(mu);
    if (working[slot] != 0) {
      problems.push_back(slot + " got issue " + std::to_string(issue) + " while working on " +
                         std::to_string(working[slot]));
    }
    working[slot] = issue;
    ++handedOut[issue];
  }
};

TEST(DispatchConcurrency, RequestsFreesAndDrainsRacingKeepTheInvariants) {
  DispatcherHarness h;
  Ledger ledger;
  std::vector<std::string> names;
  for (int i = 1; i <= kSlots; ++i) {
    const std::string name = "tolvo-slot-" + std::to_string(i);
    names.push_back(name);
    auto& fake = h.addSlot(name);
    auto rng = std::make_shared<std::mt19937>(i);
    auto rngMu = std::make_shared<std::mutex>();
    auto pause = [rng, rngMu] {
      std::uint32_t us;
      {
        std::lock_guard lock(*rngMu);
        us = (*rng)() % 1500;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    };
    fake.onHealthz(pause);
    fake.onWakeup([&ledger, name, pause](const std::string& body) {
      pause();
      auto msg = base::parseJSON(body);
      if (msg && (*msg)["event"] == "dispatch") ledger.dispatched(name, (*msg)["issue"].get<std::int64_t>());
    });
  }
  auto& d = h.start();
  const std::string url = h.serve();
  base::HttpClient client(std::chrono::seconds(60));

  std::atomic<bool> stopWorkers{false};
  std::atomic<bool> stopDrivers{false};
  std::atomic<int> badStateReads{0};
  std::atomic<int> stateReads{0};
  std::vector<std::thread> workers;
  std::vector<std::thread> drivers;

  // Each slot's agent finishes its work a moment after the dispatcher has recorded it.
  for (const auto& name : names) {
    workers.emplace_back([&, name] {
      std::mt19937 rng(std::hash<std::string>{}(name));
      while (!stopWorkers) {
        std::int64_t issue;
        {
          std::lock_guard lock(ledger.mu);
          issue = ledger.working[name];
        }
        bool recorded = false;
        for (const auto& s : d.slotsSnapshot()) {
          recorded |= s.Config.Name == name && s.busy() && s.AssignedIssue == issue;
        }
        if (issue != 0 && recorded) {
          jitter(rng);
          {
            std::lock_guard lock(ledger.mu);
            ledger.working[name] = 0;
          }
          auto res = client.postJSON(url + "/slot/free", R"({"slot":")" + name + R"("})");
          if (!res || res->status != 200) ADD_FAILURE() << "slot/free failed";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  // Extra drains beside the ones each free starts.
  for (int i = 0; i < 2; ++i) {
    drivers.emplace_back([&, i] {
      std::mt19937 rng(100 + i);
      while (!stopDrivers) {
        if (rng() % 2) d.tryDrainQueue(); else d.startDrain();
        jitter(rng);
      }
    });
  }
  // Whatever moment a reader picks, the state file is complete.
  drivers.emplace_back([&] {
    while (!stopDrivers) {
      if (auto text = base::readFile(h.stateFile())) {
        ++stateReads;
        if (!dispatcherState::parse(*text)) ++badStateReads;
      }
    }
  });

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int r = 0; r < kRequestsPerSender; ++r) {
        const int issue = s * kRequestsPerSender + r + 1;
        auto event = testing::issueComment(issue, "/claude task " + std::to_string(issue));
        auto res = client.postJSON(url + "/wakeup", base::toJSON(event.toJSON()));
        if (!res || res->status != 200) ADD_FAILURE() << "wakeup failed for issue " << issue;
      }
    });
  }
  for (auto& t : senders) t.join();
  stopDrivers = true;
  for (auto& t : drivers) t.join();

  // Let the slots work through the queue. Settled means nothing queued, no slot busy and no
  // drain under way (one could still be delivering an entry it took out of the queue).
  auto settled = [&] {
    d.waitForBackground();
    if (!d.queueSnapshot().empty()) return false;
    for (const auto& s : d.slotsSnapshot()) {
      if (s.busy()) return false;
    }
    return true;
  };
  auto broken = [&] {
    std::lock_guard lock(ledger.mu);
    return !ledger.problems.empty();  // a slot given two pieces of work may never settle
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!broken() && !settled() && std::chrono::steady_clock::now() < deadline) {
    d.startDrain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopWorkers = true;
  for (auto& t : workers) t.join();

  ASSERT_EQ(ledger.problems, std::vector<std::string>{});
  ASSERT_TRUE(settled()) << "queue " << d.queueSnapshot().size();

  std::map<std::int64_t, int> turnedAway;
  for (const auto& c : h.comments->comments()) {
    if (c.body == kQueueFull) ++turnedAway[c.issue];
  }
  int handedOut = 0;
  for (std::int64_t issue = 1; issue <= kSenders * kRequestsPerSender; ++issue) {
    const int given = ledger.handedOut.contains(issue) ? ledger.handedOut[issue] : 0;
    const int refused = turnedAway.contains(issue) ? turnedAway[issue] : 0;
    EXPECT_EQ(given + refused, 1) << "issue " << issue << " handed out " << given << " refused " << refused;
    handedOut += given;
  }
  EXPECT_GT(handedOut, kSlots);
  EXPECT_NE(h.log.find("dispatcher: queue drain: assigned issue="), "");

  EXPECT_GT(stateReads.load(), 0);
  EXPECT_EQ(badStateReads.load(), 0);
  auto final = dispatcherState::parse(h.stateText());
  ASSERT_TRUE(final);
  EXPECT_TRUE(final->Queue.empty());
  for (const auto& [name, slot] : final->Slots) EXPECT_EQ(slot.Status, "free") << name;
}

}  // namespace
}  // namespace tolvo::dispatcher
