// Slot listeners that take the connection and then never answer, or answer one byte a second:
// every call the dispatcher makes to them ends within its 5-second limit, each failure is logged,
// and the dispatcher keeps answering other requests meanwhile.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "fakes/fake_slot.h"
#include "fakes/recording_server.h"
#include "fakes/stalling_peer.h"
#include "fakes/tempdir.h"
#include "fault/fault_support.h"

namespace tolvo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The dispatcher's limit per slot call is 5 s; a call that outlives this has no limit at all.
constexpr auto kCallBound = 9s;

TEST(StallingSlots, EveryCallEndsInTimeAndOthersAreStillServed) {
  TempDir dir;
  StallingPeer silent(StallingPeer::Mode::kSilent), drip(StallingPeer::Mode::kDrip);
  FakeSlot good("good");
  RecordingServer forgejo;
  for (int issue : {1, 99}) {
    forgejo.answer("/api/v1/repos/o/r/issues/" + std::to_string(issue) + "/comments", {201, R"({"id":1})", "application/json"});
  }

  // The healthy slot starts busy with issue 99, so a new request can only try the stalling two.
  const std::string stateFile = dir.str() + "/state.json";
  ASSERT_TRUE(base::writeFile(stateFile, R"({"slots":{"good":{"status":"busy","assigned_issue":99,)"
                                         R"("assigned_repo":"o/r","assigned_at":"2026-01-01T00:00:00Z"}},"queue":null})",
                              0644));
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  TolvoProcess dispatcher(dispatcherCommand(
      {port, {{"silent", silent.url()}, {"drip", drip.url()}, {"good", good.url()}}, forgejo.url(), stateFile, ""}));
  ASSERT_TRUE(waitHealthy(url)) << dispatcher.err();

  base::HttpClient client(60s);
  const auto start = Clock::now();
  // A broadcast reaches every slot one after the other, outside the table lock.
  auto broadcast = std::async(std::launch::async, [&] {
    return client.postJSON(url + "/broadcast", R"({"message":"hello"})");
  });
  // Once it has listed the slots and set out, a request: both free slots fail their identity
  // check in turn, so it is queued. Routing holds the table for both checks.
  while (silent.connections().size() + drip.connections().size() + good.wakeupBodies().size() == 0) {
    ASSERT_LT(since(start), 30s) << dispatcher.err();
    std::this_thread::sleep_for(10ms);
  }
  auto routed = std::async(std::launch::async, [&] {
    return client.postJSON(url + "/wakeup", R"({"event":"issue_comment","repo":"o/r","issue":1,"user":"alice","comment":"/claude go"})");
  });

  // Meanwhile the dispatcher keeps answering its health check, each time promptly.
  int answered = 0;
  while (routed.wait_for(0s) != std::future_status::ready || broadcast.wait_for(0s) != std::future_status::ready) {
    ASSERT_LT(since(start), 60s) << "the dispatcher is stuck:\n" << dispatcher.err();
    const auto asked = Clock::now();
    auto health = base::HttpClient(10s).get(url + "/healthz");
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(since(asked), 3s) << "the health check waited on the stalled calls";
    ++answered;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(answered, 5);  // the stalled calls took seconds; the health check was asked all along

  auto routedAnswer = routed.get();
  ASSERT_TRUE(routedAnswer) << routedAnswer.error().message();
  EXPECT_EQ(routedAnswer->status, 200);
  auto broadcastAnswer = broadcast.get();
  ASSERT_TRUE(broadcastAnswer) << broadcastAnswer.error().message();
  EXPECT_EQ(broadcastAnswer->body, "{\"failed\":2,\"sent\":1}\n");
  // Two stalled calls on each road, run side by side.
  EXPECT_LT(since(start), 2 * kCallBound + 5s);

  // Each stalling peer saw one identity check and one broadcast, and the dispatcher hung up on
  // both within its limit.
  for (auto* peer : {&silent, &drip}) {
    ASSERT_TRUE(peer->waitForHangUps(2, 15s));
    const auto calls = peer->connections();
    ASSERT_EQ(calls.size(), 2u);
    bool sawHealthz = false, sawWakeup = false;
    for (const auto& call : calls) {
      EXPECT_TRUE(call.closedByCaller);
      EXPECT_LT(call.held, kCallBound) << call.request;
      sawHealthz |= call.request.starts_with("GET /healthz ");
      sawWakeup |= call.request.starts_with("POST /wakeup ");
    }
    EXPECT_TRUE(sawHealthz && sawWakeup);
  }
  // The healthy slot got the broadcast while the others stalled.
  ASSERT_EQ(good.wakeupBodies().size(), 1u);
  EXPECT_THAT(good.wakeupBodies()[0], HasSubstr("\"message\":\"hello\""));

  const std::string log = dispatcher.err();
  EXPECT_THAT(log, HasSubstr("dispatcher: slot silent identity check failed: healthz unreachable: "));
  EXPECT_THAT(log, HasSubstr("dispatcher: slot drip identity check failed: healthz unreachable: "));
  EXPECT_THAT(log, HasSubstr("dispatcher: broadcast to slot silent failed: "));
  EXPECT_THAT(log, HasSubstr("dispatcher: broadcast to slot drip failed: "));
  EXPECT_THAT(log, HasSubstr("dispatcher: queued issue=1 repo=o/r (queue len=1)"));

  // With the stalled calls over, the table is free again: routing to the healthy slot works.
  auto followUp = client.postJSON(url + "/wakeup", R"({"event":"issue_comment","repo":"o/r","issue":99,"user":"alice","comment":"/claude more"})");
  ASSERT_TRUE(followUp);
  ASSERT_EQ(good.wakeupBodies().size(), 2u);
  EXPECT_THAT(good.wakeupBodies()[1], HasSubstr("\"intent\":\"more\""));
}

}  // namespace
}  // namespace tolvo::testing
