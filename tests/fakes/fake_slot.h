// A slot's wakeup listener as the dispatcher sees it: /healthz reports the slot's name and
// /wakeup takes messages. Answers can be changed per test (wrong name, 503, 500 "busy"...), hooks
// run inside a request (to race it against other work), and every request is recorded.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/recording_server.h"

namespace tolvo::testing {

// A base URL where nothing listens (port 1 needs privileges to bind): connection refused.
inline constexpr const char* kDeadSlotURL = "http://127.0.0.1:1";

class FakeSlot {
 public:
  using Hook = std::function<void(const std::string& body)>;

  // /healthz answers 200 {"slot":"<name>"}, /wakeup answers 200 with an empty body.
  explicit FakeSlot(std::string name);

  const std::string& name() const { return name_; }
  std::string url() const { return server_.url(); }

  void healthz(CannedAnswer answer);
  void wakeup(CannedAnswer answer);
  // Runs inside the request, before the answer is sent.
  void onHealthz(std::function<void()> hook);
  void onWakeup(Hook hook);

  std::vector<std::string> wakeupBodies() const;
  size_t healthzCount() const;
  RecordingServer& server() { return server_; }

 private:
  std::string name_;
  mutable std::mutex mu_;
  CannedAnswer healthz_;
  CannedAnswer wakeup_;
  std::function<void()> healthzHook_;
  Hook wakeupHook_;
  RecordingServer server_;  // last: its threads use the members above
};

}  // namespace tolvo::testing
