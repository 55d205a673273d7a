// Orderly shutdown on SIGINT and SIGTERM: a SignalWatcher catches both and turns them into a
// stop token that loops and HTTP requests already watch, and into a wait() the main thread can
// block on.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tolvo::base {

// Installs handlers for SIGINT and SIGTERM when constructed and puts the previous dispositions
// back when destroyed. The handlers only write the signal number to a pipe, so a signal may land
// on any thread; a thread of the watcher's own reads the pipe and does the rest.
//
// Only one watcher may exist at a time in a process (the handlers share one pipe). Signals that
// arrive while it exists no longer end the process: whoever owns the watcher decides.
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Blocks until SIGINT or SIGTERM has arrived and returns its number (at once when one already
  // has), or returns 0 when `token` is stopped first.
  int wait(std::stop_token token = {});
  bool received() const { return signal_.load() != 0; }
  // Stopped when the first signal arrives.
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  void run();

  int readFd_ = -1;
  int writeFd_ = -1;
  std::atomic<int> signal_{0};
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  struct sigaction previous_[2] = {};  // SIGINT, SIGTERM
  std::thread reader_;
};

// A long-running command's shutdown: `onStop` runs once, on a thread of its own, when the command
// is asked to stop, by `external` when given (tests), otherwise by the first SIGINT or SIGTERM.
// finish() ends the watch: a stop requested before it has had onStop run to its end by the time
// finish() returns; a later one is ignored.
class ShutdownWatcher {
 public:
  ShutdownWatcher(std::optional<std::stop_token> external, std::function<void()> onStop);
  ~ShutdownWatcher() { finish(); }
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

  bool stopRequested() const { return stop_.stop_requested(); }
  void finish();

 private:
  std::optional<SignalWatcher> signals_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace tolvo::base
