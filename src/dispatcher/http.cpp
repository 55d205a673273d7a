// The dispatcher's HTTP surface: events in, slot reports, read-only views and broadcasts.
#include "base/json.h"
#include "dispatcher/dispatcher.h"

namespace tolvo::dispatcher {
namespace {

// The part of a body that /wakeup and /broadcast look at; a longer one is cut and then, as a rule,
// no longer parses.
std::string_view limitedBody(const httplib::Request& req) {
  return std::string_view(req.body).substr(0, kMaxBodyBytes);
}

void emptyOK(httplib::Response& res) { res.status = 200; }

}  // namespace

void Dispatcher::Router(base::HttpServer& server, std::shared_ptr<Dispatcher> owner) {
  // `owner` rides along in every handler: a request still running when the server is closed at
  // once finds the dispatcher alive after the command has let go of it.
  auto on = [&](const char* path, void (Dispatcher::*handle)(const httplib::Request&, httplib::Response&)) {
    server.route(path, [this, owner, handle](const auto& req, auto& res) { (this->*handle)(req, res); });
  };
  on("/wakeup", &Dispatcher::HandleWakeup);
  on("/slot/free", &Dispatcher::HandleSlotFree);
  on("/slot/opened-pr", &Dispatcher::HandleSlotOpenedPR);
  on("/slots", &Dispatcher::HandleSlots);
  on("/queue", &Dispatcher::HandleQueue);
  on("/broadcast", &Dispatcher::HandleBroadcast);
  server.route("/healthz", [](const httplib::Request&, httplib::Response& res) { emptyOK(res); });
}

void Dispatcher::HandleWakeup(const httplib::Request& req, httplib::Response& res) {
  if (!base::requireMethod(req, res, "POST")) return;
  // The server has read the whole body before we run, so "failed to read body" cannot occur here.
  auto event = agent::wakeupEvent::parse(limitedBody(req));
  if (!event) return base::plainText(res, 400, "invalid JSON");
  handleEvent(*event);
  emptyOK(res);
}

void Dispatcher::HandleSlotFree(const httplib::Request& req, httplib::Response& res) {
  if (!base::requireMethod(req, res, "POST")) return;
  std::string name;
  if (auto body = base::parseFirstJSON(req.body)) {
    if (body->is_object() || body->is_null()) {
      if (auto slot = base::getString(*body, "slot")) name = std::move(*slot);
    }
  }
  if (name.empty()) return base::plainText(res, 400, "slot is required");
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return base::plainText(res, 404, "unknown slot");
    slotState& slot = it->second;
    slot.Status = kStatusFree;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.AssignedAt = base::Time{};
  }
  save();
  log_.log("dispatcher: slot {} marked free", name);
  emptyOK(res);
  startDrain();
}

void Dispatcher::HandleSlotOpenedPR(const httplib::Request& req, httplib::Response& res) {
  if (!base::requireMethod(req, res, "POST")) return;
  std::string name;
  std::int64_t pr = 0;
  if (auto body = base::parseFirstJSON(req.body); body && (body->is_object() || body->is_null())) {
    auto slot = base::getString(*body, "slot");
    auto number = base::getInt64(*body, "pr");
    if (slot && number) {
      name = std::move(*slot);
      pr = *number;
    }
  }
  if (name.empty() || pr <= 0) return base::plainText(res, 400, "slot and pr are required");
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return base::plainText(res, 404, "unknown slot");
    it->second.OpenedPR = pr;
  }
  save();
  log_.log("dispatcher: slot {} recorded opened PR #{}", name, pr);
  emptyOK(res);
}

void Dispatcher::HandleSlots(const httplib::Request& req, httplib::Response& res) {
  if (!base::requireMethod(req, res, "GET")) return;
  base::jsonAnswer(res, 200, slotsJSON());
}

void Dispatcher::HandleQueue(const httplib::Request& req, httplib::Response& res) {
  if (!base::requireMethod(req, res, "GET")) return;
  base::jsonAnswer(res, 200, queueJSON());
}

void Dispatcher::HandleBroadcast(const httplib::Request& req, httplib::Response& res) {
  if (!base::requireMethod(req, res, "POST")) return;
  auto message = agent::broadcastMessage(limitedBody(req));
  if (!message) return base::plainText(res, 400, "invalid JSON");
  std::vector<SlotConfig> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, slot] : slots_) targets.push_back(slot.Config);
  }
  int sent = 0;
  int failed = 0;
  for (const SlotConfig& slot : targets) {
    if (Status s = postToSlot(slot, *message); s) {
      ++sent;
    } else {
      ++failed;
      log_.log("dispatcher: broadcast to slot {} failed: {}", slot.Name, s.error().message());
    }
  }
  log_.log("dispatcher: broadcast sent={} failed={}", sent, failed);
  base::jsonAnswer(res, 200, base::toJSON(base::OrderedJson{{"failed", failed}, {"sent", sent}}));
}

}  // namespace tolvo::dispatcher
