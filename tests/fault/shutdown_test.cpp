// SIGTERM while both services are busy: the dispatcher routing requests to a real listener, the
// listener taking events straight from the relay with its session's pipe stuck. The dispatcher
// closes at once, the listener within its 5-second grace; both deregister and exit 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes/fake_slot.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"
#include "fault/fault_support.h"

namespace tolvo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Generous for a loaded machine, and still far from a service that waits for its load to end.
constexpr auto kDispatcherBound = 5s;
constexpr auto kListenerBound = 5s + 7s;  // the grace, then the deregistration

TEST(ShutdownUnderLoad, BothServicesStopInTimeAndDeregister) {
  TempDir dir;
  RecordingServer relay, forgejo;
  relay.answer("/register", {200, "ok"});
  const std::string fifo = dir.str() + "/events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read
  ASSERT_GE(reader, 0);
  ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

  const int lport = freePort();
  const std::string lurl = "http://127.0.0.1:" + std::to_string(lport);
  TolvoProcess listener({"agent", "wakeup", "--all", "--relay", relay.url(), "--repo", "o/r", "--url", lurl + "/wakeup",
                         "--port", std::to_string(lport), "--slot", "tolvo-slot-9", "--log-file",
                         dir.str() + "/wakeup.log", "--event-pipe", fifo});
  ASSERT_TRUE(listener.waitForErr("wakeup listener ready")) << listener.err();

  FakeSlot other("tolvo-slot-8");
  const int dport = freePort();
  const std::string durl = "http://127.0.0.1:" + std::to_string(dport);
  TolvoProcess dispatcher(dispatcherCommand({dport, {{"tolvo-slot-9", lurl}, {"tolvo-slot-8", other.url()}},
                                             forgejo.url(), dir.str() + "/state.json", relay.url()}));
  ASSERT_TRUE(waitHealthy(durl)) << dispatcher.err();

  // Load: requests and frees on the dispatcher, relay events straight to the listener.
  std::atomic<bool> done{false};
  std::atomic<int> dispatcherCalls{0}, listenerCalls{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 2; ++t) {
    load.emplace_back([&, t] {
      base::HttpClient client(30s);
      for (int i = 0; !done; ++i) {
        const int issue = 1 + (t * 1000 + i) % 40;
        (void)client.postJSON(durl + "/wakeup",
                              base::toJSON(base::OrderedJson{{"event", "issue_comment"}, {"repo", "o/r"},
                                                             {"issue", issue}, {"user", "alice"},
                                                             {"comment", "/claude task " + std::to_string(i)}}));
        if (i % 3 == 0) (void)client.postJSON(durl + "/slot/free", R"({"slot":"tolvo-slot-9"})");
        ++dispatcherCalls;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    load.emplace_back([&, t] {
      base::HttpClient client(30s);
      for (int i = 0; !done; ++i) {
        (void)client.postJSON(lurl + "/wakeup",
                              base::toJSON(base::OrderedJson{{"event", "action_run"}, {"repo", "o/r"},
                                                             {"title", std::string(1500, 'x')}, {"status", "failure"},
                                                             {"branch", "b" + std::to_string(t)}}));
        ++listenerCalls;
      }
    });
  }
  const auto loadStart = Clock::now();
  while ((dispatcherCalls < 10 || listenerCalls < 10) && since(loadStart) < 60s) std::this_thread::sleep_for(50ms);
  ASSERT_GE(dispatcherCalls, 10) << dispatcher.err();
  ASSERT_GE(listenerCalls, 10) << listener.err();
  ASSERT_THAT(listener.err(), HasSubstr("event pipe write timed out"));  // the pipe is stuck

  // Both at once, timed from the signal to the exit status.
  auto stopTimed = [](TolvoProcess& p) {
    const auto start = Clock::now();
    const int status = p.stop(SIGTERM);
    return std::make_pair(status, since(start));
  };
  auto dispatcherStop = std::async(std::launch::async, [&] { return stopTimed(dispatcher); });
  auto listenerStop = std::async(std::launch::async, [&] { return stopTimed(listener); });
  const auto [dstatus, dtook] = dispatcherStop.get();
  const auto [lstatus, ltook] = listenerStop.get();
  done = true;
  for (auto& t : load) t.join();
  ::close(reader);

  EXPECT_EQ(dstatus, 0) << dispatcher.err();
  EXPECT_LT(dtook, kDispatcherBound);
  EXPECT_THAT(dispatcher.err(), HasSubstr("dispatcher: shutting down...\n"));
  EXPECT_EQ(lstatus, 0) << listener.err();
  EXPECT_LT(ltook, kListenerBound);
  // Requests still running when the signal came may finish during the grace, so their lines can
  // come between these two.
  EXPECT_THAT(listener.err(), HasSubstr("shutting down...\n"));
  EXPECT_THAT(listener.err(), EndsWith("\nderegistered\n"));
  std::cout << "ShutdownUnderLoad: dispatcher stopped in " << dtook.count() << " ms, listener in " << ltook.count()
            << " ms" << std::endl;

  // Each removed the registration it made.
  std::vector<std::string> deleted;
  for (const auto& r : relay.requests()) {
    if (r.method == "DELETE" && r.path == "/register") deleted.push_back(r.body);
  }
  EXPECT_THAT(deleted, ::testing::UnorderedElementsAre(R"({"repo":"o/r","url":")" + durl + R"(/wakeup"})",
                                                       R"({"repo":"o/r","url":")" + lurl + R"(/wakeup"})"));
}

}  // namespace
}  // namespace tolvo::testing
