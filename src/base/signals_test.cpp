#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

// The signal comes from another thread, so it must be seen whichever thread it lands on:
// raise() aims at the calling thread, kill() at the process as a whole.
TEST(SignalWatcher, SignalFromAnyThreadEndsWaitAndStops) {
  struct Case {
    const char* name;
    int sig;
    std::function<void(int)> send;
  };
  for (const auto& c : std::vector<Case>{
           {"raise SIGTERM", SIGTERM, [](int sig) { ::raise(sig); }},
           {"kill SIGINT", SIGINT, [](int sig) { ::kill(::getpid(), sig); }},
       }) {
    SCOPED_TRACE(c.name);
    SignalWatcher watcher;
    EXPECT_FALSE(watcher.received());
    EXPECT_FALSE(watcher.stopToken().stop_requested());
    std::jthread sender([&] { c.send(c.sig); });
    EXPECT_EQ(watcher.wait(), c.sig);
    EXPECT_TRUE(watcher.received());
    EXPECT_TRUE(watcher.stopToken().stop_requested());
    EXPECT_EQ(watcher.wait(), c.sig);  // already received: returns at once
  }
}

TEST(SignalWatcher, StoppedTokenEndsWaitWithZero) {
  SignalWatcher watcher;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(watcher.wait(stop.get_token()), 0);
  EXPECT_FALSE(watcher.received());
  EXPECT_FALSE(watcher.stopToken().stop_requested());
}

TEST(SignalWatcher, RestoresPreviousDispositions) {
  struct sigaction ignore {}, saved[2];
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved[0]);
  sigaction(SIGTERM, nullptr, &saved[1]);  // default
  {
    SignalWatcher watcher;
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);
  }
  struct sigaction after[2];
  sigaction(SIGINT, &saved[0], &after[0]);
  sigaction(SIGTERM, nullptr, &after[1]);
  EXPECT_EQ(after[0].sa_handler, SIG_IGN);
  EXPECT_EQ(after[1].sa_handler, saved[1].sa_handler);
}

// The shutdown action runs once when the command is stopped, whether the stop comes before the
// watch starts or while it runs, and never when the command ends on its own first.
TEST(ShutdownWatcher, RunsOnStopOnlyWhenStoppedBeforeFinish) {
  for (const char* when : {"never", "before", "during"}) {
    SCOPED_TRACE(when);
    std::stop_source stop;
    if (std::string_view(when) == "before") stop.request_stop();
    std::atomic<int> runs{0};
    ShutdownWatcher watcher(stop.get_token(), [&] { ++runs; });
    if (std::string_view(when) == "during") {
      stop.request_stop();
      for (int i = 0; i < 2000 && runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(watcher.stopRequested(), std::string_view(when) != "never");
    watcher.finish();
    EXPECT_EQ(runs.load(), std::string_view(when) == "never" ? 0 : 1);
    stop.request_stop();  // too late: the watch is over
    EXPECT_EQ(runs.load(), std::string_view(when) == "never" ? 0 : 1);
  }
}

}  // namespace
}  // namespace tolvo::base
