// Reaching slots: the identity check, one delivery, stopping the slot on an issue, and the drain
// that hands the queue's head to a free slot.
#include "base/json.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"

namespace tolvo::dispatcher {

Status Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  auto res = client_.get(slot.URL + "/healthz");
  if (!res) return failWrap("healthz unreachable", res.error());
  if (res->status != 200) return failf("healthz returned {}", res->status);
  // A listener that does not say who it is gets the benefit of the doubt.
  auto body = base::parseJSON(res->body);
  if (!body || !body->is_object()) return {};
  auto reported = base::getString(*body, "slot");
  if (!reported || reported->empty()) return {};
  if (*reported == slot.Name) return {};
  return failf("identity mismatch: expected {}, got {}", base::quote(slot.Name),
               base::quote(*reported));
}

Status Dispatcher::postToSlot(const SlotConfig& slot, std::string_view body) const {
  auto res = client_.postJSON(slot.URL + "/wakeup", std::string(body));
  if (!res) return std::unexpected(res.error());
  if (res->status < 300) return {};
  return failf("slot returned HTTP {}: {}", res->status, base::trimSpace(res->body));
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const agent::wakeupEvent& event) const {
  agent::dispatchSlot slot;
  // Configs never change after construction, so they can be read without the table lock.
  if (auto it = slots_.find(slotName); it != slots_.end()) {
    slot.forgejoToken = it->second.Config.Token;
    slot.matrixRoomID = it->second.Config.MatrixRoomID;
  }
  return agent::dispatchMessage(selfURL_, intent, event, slot, matrixBotToken_);
}

void Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  const std::string message = agent::stopMessage(repo, issue);
  std::string freed;
  {
    std::unique_lock lock(mu_);
    // A drain that is handing this very issue to a slot right now would start the work after the
    // stop found nothing to stop; let it finish first.
    drainFinished_.wait(lock, [&] {
      for (const auto& [name, drain] : draining_) {
        if (drain.work.Evt.Repo == repo && drain.work.Evt.Issue == issue) return false;
      }
      return true;
    });
    for (auto& [name, slot] : slots_) {
      if (!slot.busy() || slot.AssignedRepo != repo || slot.AssignedIssue != issue) continue;
      if (Status s = postToSlot(slot.Config, message); !s) {
        log_.log("dispatcher: stop signal to slot {} failed: {}", name, s.error().message());
      }
      // Our table wins over a slot that cannot be reached.
      slot.Status = kStatusFree;
      slot.AssignedIssue = 0;
      slot.AssignedRepo.clear();
      slot.OpenedPR = 0;
      log_.log("dispatcher: slot {} marked free after stop", name);
      freed = name;
      break;
    }
  }
  if (freed.empty()) {
    log_.log("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return;
  }
  save();
  startDrain();
}

void Dispatcher::tryDrainQueue() {
  agent::queuedWork entry;
  SlotConfig config;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    slotState* chosen = nullptr;
    for (auto& [name, slot] : slots_) {
      if (availableLocked(slot)) {
        chosen = &slot;
        break;
      }
    }
    if (chosen == nullptr) return;
    entry = std::move(queue_.front());
    queue_.pop_front();
    config = chosen->Config;
    // The slot is ours until this drain has either assigned the entry or put it back.
    draining_.emplace(config.Name, DrainingEntry{drainsTaken_++, entry});
  }

  auto putBack = [&] {
    {
      std::lock_guard lock(mu_);
      queue_.push_front(entry);
      draining_.erase(config.Name);
    }
    drainFinished_.notify_all();
  };
  if (Status s = verifySlotIdentity(config); !s) {
    log_.log("dispatcher: queue drain: slot {} identity check failed: {}", config.Name,
             s.error().message());
    putBack();
    return;
  }
  if (Status s = postToSlot(config, dispatchMsg(entry.Intent, config.Name, entry.Evt)); !s) {
    log_.log("dispatcher: queue drain: slot {} unreachable: {}", config.Name, s.error().message());
    putBack();
    return;
  }
  {
    std::lock_guard lock(mu_);
    assign(slots_.at(config.Name), entry.Evt);
    draining_.erase(config.Name);
  }
  drainFinished_.notify_all();
  save();
  log_.log("dispatcher: queue drain: assigned issue={} repo={} to slot={}", entry.Evt.Issue,
           entry.Evt.Repo, config.Name);
  if (entry.Evt.Repo.empty()) return;
  if (Status s = postComment(commenterFor(config.Name), entry.Evt.Repo, entry.Evt.Issue,
                             fmt::format("Picked up by **{}** — I'll get started on: {}",
                                         config.Name, entry.Intent));
      !s) {
    log_.log("dispatcher: post queue-drain ack failed: {}", s.error().message());
  }
}

}  // namespace tolvo::dispatcher
