/*
 * Implements the fake slot listener: each route copies the current hook and canned answer under
 * mu_, then runs the hook and answers outside the lock. Setters swap those values under the same
 * lock, so tests may change them while requests are in flight.
 */
#include "fakes/fake_slot.h"

namespace tolvo::testing {

FakeSlot::FakeSlot(std::string name)
    : name_(std::move(name)),
      healthz_{200, "{\"slot\":\"" + name_ + "\"}", "application/json"},
      wakeup_{200, "", "text/plain"} {
  server_.handle("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    std::function<void()> hook;
    CannedAnswer answer;
    {
      std::lock_guard lock(mu_);
      hook = healthzHook_;
      answer = healthz_;
    }
    // With mu_ released the hook may block or call the setters without deadlocking; changes it
    // makes apply to later requests, not this answer.
    if (hook) hook();
    res.status = answer.status;
    res.set_content(answer.body, answer.contentType);
  });
  server_.handle("/wakeup", [this](const httplib::Request& req, httplib::Response& res) {
    Hook hook;
    CannedAnswer answer;
    {
      std::lock_guard lock(mu_);
      hook = wakeupHook_;
      answer = wakeup_;
    }
    if (hook) hook(req.body);
    res.status = answer.status;
    res.set_content(answer.body, answer.contentType);
  });
}

void FakeSlot::healthz(CannedAnswer answer) {
  std::lock_guard lock(mu_);
  healthz_ = std::move(answer);
}

void FakeSlot::wakeup(CannedAnswer answer) {
  std::lock_guard lock(mu_);
  wakeup_ = std::move(answer);
}

void FakeSlot::onHealthz(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  healthzHook_ = std::move(hook);
}

void FakeSlot::onWakeup(Hook hook) {
  std::lock_guard lock(mu_);
  wakeupHook_ = std::move(hook);
}

std::vector<std::string> FakeSlot::wakeupBodies() const {
  std::vector<std::string> out;
  // Bodies come from the RecordingServer's log, in its order.
  for (const auto& r : server_.requests()) {
    if (r.path == "/wakeup") out.push_back(r.body);
  }
  return out;
}

size_t FakeSlot::healthzCount() const {
  size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path == "/healthz" ? 1 : 0;
  return n;
}

}  // namespace tolvo::testing
