// Which slot acts on a request: issue comments and Matrix messages.
#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "dispatcher/dispatcher.h"

namespace tolvo::dispatcher {
namespace {

// Lowers only A to Z; every other byte, each byte of a multi-byte UTF-8 character included, passes
// through unchanged, with no dependence on the locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Position of the first occurrence of `needle` (lower-case ASCII) in any letter case.
std::size_t findFold(std::string_view text, std::string_view needle) {
  // Only the text side is lowered, so the needle must already be lower case: "/CLAUDE" in the text
  // matches the needle "/claude", but a needle "/Claude" would match nothing.
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lowerASCII(a) == b; });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

// Only the first occurrence counts, anywhere in the text and in any case; the intent is the rest
// of that line, trimmed, cut at the first newline and trimmed again. For example "/claude write
// docs\nthanks" gives found with intent "write docs", and a bare command word gives found with an
// empty intent, which handleIssueComment replaces with kDefaultIntent.
ClaudeCommand parseClaudeCommand(std::string_view text) {
  constexpr std::string_view kWord = "/claude";
  ClaudeCommand cmd;
  const std::size_t at = findFold(text, kWord);
  if (at == std::string_view::npos) return cmd;
  cmd.found = true;
  std::string_view line = base::trimSpace(text.substr(at + kWord.size()));
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  line = base::trimSpace(line);
  const std::string lower = lowerASCII(line);
  // Only a line that is exactly stop or cancel, in any case, stops; "stop now" is an ordinary
  // intent.
  cmd.stop = lower == "stop" || lower == "cancel";
  // A stop carries no intent.
  if (!cmd.stop) cmd.intent = std::string(line);
  return cmd;
}

// Unlike an issue comment, the prefix must open the message once surrounding whitespace is
// trimmed, so "hi !claude" gives nothing; only the prefix's own bytes are lowered, so "!CLAUDE do
// x" gives intent "do x". The event has no repo and no issue, which is why dispatchIssue posts no
// comment for it.
std::optional<agent::wakeupEvent> matrixRequest(std::string_view room, std::string_view sender,
                                                std::string_view body) {
  constexpr std::string_view kPrefix = "!claude";
  const std::string_view trimmed = base::trimSpace(body);
  if (trimmed.size() < kPrefix.size() || lowerASCII(trimmed.substr(0, kPrefix.size())) != kPrefix) {
    return std::nullopt;
  }
  std::string intent(base::trimSpace(trimmed.substr(kPrefix.size())));
  if (intent.empty()) intent = kDefaultIntent;
  agent::wakeupEvent event;
  event.Event = "matrix_message";
  event.Title = fmt::format("Matrix message from {}", sender);
  event.User = std::string(sender);
  event.Comment = std::move(intent);
  event.MatrixRoomID = std::string(room);
  event.MatrixSource = true;
  return event;
}

// ---- helpers under the table lock ----

bool Dispatcher::availableLocked(const slotState& slot) const {
  // A free slot that a drain is handing queued work to is not available, so no new request can
  // claim it meanwhile. The caller holds mu_.
  return slot.free() && !draining_.contains(slot.Config.Name);
}

// True while some running drain could change where this event belongs; dispatchIssue waits on
// drainFinished_ until it turns false.
bool Dispatcher::drainTouchesLocked(const agent::wakeupEvent& event) const {
  for (const auto& [name, drain] : draining_) {
    const agent::queuedWork& entry = drain.work;
    // The same request: after the drain it is either the slot's work (a follow-up) or back in
    // the queue (an update), never a second assignment.
    if (entry.Evt.Repo == event.Repo && entry.Evt.Issue == event.Issue) return true;
    const slotState& slot = slots_.at(name);
    // A slot the rules would prefer for this request: decide once the drain has settled it.
    if (event.Issue != 0 && slot.OpenedPR == event.Issue) return true;
    if (!event.MatrixRoomID.empty() && slot.Config.MatrixRoomID == event.MatrixRoomID) return true;
  }
  return false;
}

// The identity check must pass before anything is posted; the failure records which step failed so
// logAttemptFailure can word it. nullopt means the slot accepted the work, and the caller must
// still mark it busy with assign.
std::optional<Dispatcher::AttemptFailure> Dispatcher::offerNewWork(
    const SlotConfig& slot, const std::string& intent, const agent::wakeupEvent& event) const {
  if (Status s = verifySlotIdentity(slot); !s) return AttemptFailure{Failed::kIdentity, s.error()};
  if (Status s = postToSlot(slot, dispatchMsg(intent, slot.Name, event)); !s) {
    return AttemptFailure{Failed::kDelivery, s.error()};
  }
  return std::nullopt;
}

// role is a prefix ending in a space, such as "PR-owner ", so an empty role gives "dispatcher:
// slot NAME ...".
void Dispatcher::logAttemptFailure(std::string_view role, const std::string& slot,
                                   const AttemptFailure& failure) {
  if (failure.step == Failed::kIdentity) {
    log_.log("dispatcher: {}slot {} identity check failed: {}", role, slot, failure.error.message());
  } else {
    log_.log("dispatcher: {}slot {} unreachable: {}", role, slot, failure.error.message());
  }
}

// OpenedPR is left alone here; only the PR-owner path in dispatchIssue clears it afterwards.
void Dispatcher::assign(slotState& slot, const agent::wakeupEvent& event) {
  slot.Status = kStatusBusy;
  slot.AssignedIssue = event.Issue;
  slot.AssignedRepo = event.Repo;
  slot.AssignedAt = now();
}

// ---- events ----

void Dispatcher::handleEvent(const agent::wakeupEvent& event) {
  if (event.Event == "issue_comment") {
    handleIssueComment(event);
  } else if (event.Event == "matrix_message") {
    handleMatrixMessage(event);
  } else if (event.Event == "pull_request_closed") {
    log_.log("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", event.Issue,
             event.Status, event.Repo);
    stopSlotForIssue(event.Repo, event.Issue);
  } else if (event.Event == "action_run") {
    log_.log("dispatcher: action_run event repo={} branch={} status={} (no action)", event.Repo,
             event.Branch, event.Status);
  } else {
    log_.log("dispatcher: ignoring event type {}", base::quote(event.Event));
  }
}

void Dispatcher::handleIssueComment(const agent::wakeupEvent& event) {
  // Comments written by kBotUser are dropped before parsing, so they never start or stop work.
  if (event.User == kBotUser) {
    log_.log("dispatcher: ignoring issue_comment from bot user {}", base::quote(event.User));
    return;
  }
  const ClaudeCommand cmd = parseClaudeCommand(event.Comment);
  // A comment without the command word is ignored without a log line.
  if (!cmd.found) return;
  // A stop never queues or assigns; the acknowledgment goes through the shared commenter whatever
  // the stop found, and a failed post is only logged.
  if (cmd.stop) {
    stopSlotForIssue(event.Repo, event.Issue);
    if (Status s = postComment(commenter_.get(), event.Repo, event.Issue,
                               "Stopping work on this issue.");
        !s) {
      log_.log("dispatcher: post stop-ack comment failed: {}", s.error().message());
    }
    return;
  }
  dispatchIssue(cmd.intent.empty() ? std::string(kDefaultIntent) : cmd.intent, event);
}

// Under mu_ it picks a target in priority order: the busy slot already on this repo and issue
// (follow-up), a free slot whose OpenedPR is this issue, a free slot bound to the event's room,
// then any free slot in table order. If none takes it, an existing queue entry for the issue is
// updated, or a new one appended below kQueueCap. Posting to slots happens while the lock is held,
// so the table cannot change between choosing a slot and assigning it; the save and the
// acknowledgment run after unlocking.
void Dispatcher::dispatchIssue(const std::string& intent, const agent::wakeupEvent& event) {
  enum class Outcome { kFollowUp, kPROwner, kAssigned, kQueued, kUpdated, kFull };
  Outcome outcome = Outcome::kFull;
  std::string slotName;
  std::size_t queueLength = 0;
  {
    std::unique_lock lock(mu_);
    // The predicate is checked again each time drainFinished_ is signalled, so the choice below
    // sees a settled table.
    drainFinished_.wait(lock, [&] { return !drainTouchesLocked(event); });

    slotState* sticky = nullptr;
    slotState* prOwner = nullptr;
    slotState* bound = nullptr;
    for (auto& [name, slot] : slots_) {
      if (slot.busy() && slot.AssignedRepo == event.Repo && slot.AssignedIssue == event.Issue) {
        sticky = &slot;
        break;
      }
    }
    // Issue 0 is skipped here, so a slot whose OpenedPR is 0, meaning none recorded, never counts
    // as an owner.
    if (sticky == nullptr && event.Issue != 0) {
      for (auto& [name, slot] : slots_) {
        if (availableLocked(slot) && slot.OpenedPR == event.Issue) {
          prOwner = &slot;
          break;
        }
      }
    }
    // Room binding is only consulted for events that carry a room id.
    if (sticky == nullptr && prOwner == nullptr && !event.MatrixRoomID.empty()) {
      for (auto& [name, slot] : slots_) {
        if (availableLocked(slot) && slot.Config.MatrixRoomID == event.MatrixRoomID) {
          bound = &slot;
          break;
        }
      }
    }

    // Any free slot but `skip`, in table order; true when one took the request.
    auto tryFreeSlots = [&](const slotState* skip) {
      for (auto& [name, slot] : slots_) {
        if (&slot == skip || !availableLocked(slot)) continue;
        // A slot that fails the identity check or delivery is logged and passed over, and the next
        // free slot is tried.
        if (auto failure = offerNewWork(slot.Config, intent, event)) {
          logAttemptFailure("", name, *failure);
          continue;
        }
        assign(slot, event);
        slotName = name;
        return true;
      }
      return false;
    };

    bool taken = false;
    if (sticky != nullptr) {
      // A follow-up posts straight to the busy slot without the identity check and leaves its
      // fields unchanged.
      if (Status s = postToSlot(sticky->Config, dispatchMsg(intent, sticky->Config.Name, event)); s) {
        taken = true;
        outcome = Outcome::kFollowUp;
        slotName = sticky->Config.Name;
      } else {
        // On failure nothing else is tried: the request goes to the queue below.
        log_.log("dispatcher: sticky slot {} unreachable, falling back to queue: {}",
                 sticky->Config.Name, s.error().message());
      }
    } else if (prOwner != nullptr) {
      if (auto failure = offerNewWork(prOwner->Config, intent, event)) {
        logAttemptFailure("PR-owner ", prOwner->Config.Name, *failure);
        // The person asked for work; the slot that knows the pull request is gone, so any other
        // free slot takes it, or the queue keeps it, rather than dropping the request.
        if (tryFreeSlots(prOwner)) {
          taken = true;
          outcome = Outcome::kAssigned;
        }
      } else {
        assign(*prOwner, event);
        // Clearing OpenedPR means that, once free again, this slot is no longer picked as this
        // pull request's owner.
        prOwner->OpenedPR = 0;
        taken = true;
        outcome = Outcome::kPROwner;
        slotName = prOwner->Config.Name;
      }
    } else if (bound != nullptr) {
      if (auto failure = offerNewWork(bound->Config, intent, event)) {
        // Unlike the PR-owner case, no other free slot is tried; the request is queued.
        logAttemptFailure("bound-room ", bound->Config.Name, *failure);
      } else {
        assign(*bound, event);
        taken = true;
        outcome = Outcome::kAssigned;
        slotName = bound->Config.Name;
      }
    } else if (tryFreeSlots(nullptr)) {
      taken = true;
      outcome = Outcome::kAssigned;
    }

    if (!taken) {
      // One queue entry per repo and issue: a repeat replaces event and intent but keeps the
      // entry's position, even while the queue is over the cap.
      auto same = std::find_if(queue_.begin(), queue_.end(), [&](const agent::queuedWork& w) {
        return w.Evt.Repo == event.Repo && w.Evt.Issue == event.Issue;
      });
      if (same != queue_.end()) {
        same->Evt = event;
        same->Intent = intent;
        outcome = Outcome::kUpdated;
      } else if (queue_.size() < kQueueCap) {
        queue_.push_back(agent::queuedWork{event, intent});
        outcome = Outcome::kQueued;
      } else {
        outcome = Outcome::kFull;
      }
      // Read while still locked, for the log line below.
      queueLength = queue_.size();
    }
  }

  // A follow-up leaves the slot and the queue as they were, so its save would only rewrite the
  // same bytes; with the file and folder flushed to disk that is most of a follow-up's time.
  if (outcome != Outcome::kFull && outcome != Outcome::kFollowUp) save();

  // Events without a repo, such as Matrix messages, get no issue comment; only the log line
  // records their outcome.
  const bool comment = !event.Repo.empty();
  // Follow-up and assignment acks go through the chosen slot's commenter, queue acks through the
  // dispatcher's own; a failed post is only logged.
  auto ack = [&](ForgejoCommenter* commenter, const std::string& body, auto&& onFailure) {
    if (!comment) return;
    if (Status s = postComment(commenter, event.Repo, event.Issue, body); !s) onFailure(s.error());
  };
  // Built for every outcome; slotName is empty for the queue outcomes, which do not use it.
  const std::string pickedUp =
      fmt::format("Picked up by **{}** — I'll get started on: {}", slotName, intent);
  switch (outcome) {
    case Outcome::kFollowUp:
      log_.log("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", event.Issue,
               event.Repo, slotName);
      ack(commenterFor(slotName), fmt::format("**{}** received your follow-up: {}", slotName, intent),
          [&](const Error& e) {
            log_.log("dispatcher: post follow-up ack comment failed: {}", e.message());
          });
      break;
    case Outcome::kPROwner:
      log_.log("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
               event.Issue, event.Repo, slotName);
      ack(commenterFor(slotName), pickedUp, [&](const Error& e) {
        log_.log("dispatcher: post PR-owner ack comment failed: {}", e.message());
      });
      break;
    case Outcome::kAssigned:
      log_.log("dispatcher: assigned issue={} repo={} to slot={}", event.Issue, event.Repo,
               slotName);
      ack(commenterFor(slotName), pickedUp, [&](const Error& e) {
        log_.log("dispatcher: post ack comment failed: {}", e.message());
      });
      break;
    case Outcome::kQueued:
      log_.log("dispatcher: queued issue={} repo={} (queue len={})", event.Issue, event.Repo,
               queueLength);
      ack(commenter_.get(),
          "All slots are currently busy — your request has been queued and will be picked up "
          "when one becomes available.",
          [&](const Error& e) {
            log_.log("dispatcher: post queued-ack comment failed: {}", e.message());
          });
      break;
    case Outcome::kUpdated:
      log_.log("dispatcher: updated queued intent for issue={} repo={}", event.Issue, event.Repo);
      ack(commenter_.get(),
          fmt::format("Your request is already queued — updated the intent to: {}", intent),
          [&](const Error& e) {
            log_.log("dispatcher: post queue-update-ack comment failed: {}", e.message());
          });
      break;
    case Outcome::kFull:
      log_.log("dispatcher: queue full ({} items), rejected issue={} repo={}", kQueueCap,
               event.Issue, event.Repo);
      ack(commenter_.get(),
          fmt::format("The request queue is full ({} items). Please retry later.", kQueueCap),
          [&](const Error& e) {
            log_.log("dispatcher: post queue-full-ack comment failed: {}", e.message());
          });
      break;
  }
}

// ---- Matrix ----

void Dispatcher::handleMatrixMessage(const agent::wakeupEvent& event) {
  // Without room binding a Matrix message routes like an issue comment through dispatchIssue; with
  // it, only rooms configured on some slot are served, and only by that slot.
  std::string intent(base::trimSpace(event.Comment));
  if (intent.empty()) intent = kDefaultIntent;
  log_.log("dispatcher: matrix_message room={} user={} intent={}", event.MatrixRoomID, event.User,
           base::quote(intent));
  if (!roomBoundMatrix_) {
    dispatchIssue(intent, event);
    return;
  }
  if (!isRoomBound(event.MatrixRoomID)) {
    log_.log("dispatcher: matrix_message from unbound room {} — dropping (bound mode)",
             event.MatrixRoomID);
    return;
  }
  dispatchMatrixBound(intent, event);
}

bool Dispatcher::isRoomBound(const std::string& room) const {
  // An empty room never counts as bound, even when some slot has no room configured.
  if (room.empty()) return false;
  std::lock_guard lock(mu_);
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto& entry) { return entry.second.Config.MatrixRoomID == room; });
}

void Dispatcher::dispatchMatrixBound(const std::string& intent, const agent::wakeupEvent& event) {
  const std::string& room = event.MatrixRoomID;
  std::unique_lock lock(mu_);
  slotState* slot = nullptr;
  // A drain handing queued work to the room's slot decides whether this message is a follow-up
  // or new work; wait for it rather than give the slot two assignments.
  drainFinished_.wait(lock, [&] {
    slot = nullptr;
    for (auto& [name, s] : slots_) {
      // The emptiness check keeps a slot without a room from matching an empty room id.
      if (!s.Config.MatrixRoomID.empty() && s.Config.MatrixRoomID == room) {
        slot = &s;
        break;
      }
    }
    return slot == nullptr || !draining_.contains(slot->Config.Name);
  });
  if (slot == nullptr) {
    lock.unlock();
    log_.log("dispatcher: matrix_message room={} bound to no slot — dropped (room-bound routing)",
             room);
    return;
  }
  const std::string name = slot->Config.Name;
  // A busy room slot takes the message as a follow-up whatever it is working on; the table does
  // not change, so there is no save.
  if (slot->busy()) {
    Status s = postToSlot(slot->Config, dispatchMsg(intent, name, event));
    lock.unlock();
    if (s) {
      log_.log("dispatcher: delivered matrix follow-up room={} to busy slot={}", room, name);
    } else {
      log_.log("dispatcher: matrix follow-up to busy slot {} failed: {}", name, s.error().message());
    }
    return;
  }
  // A free slot that fails the identity check or delivery drops the message; unlike dispatchIssue,
  // nothing is queued.
  if (auto failure = offerNewWork(slot->Config, intent, event)) {
    lock.unlock();
    logAttemptFailure("matrix dispatch: ", name, *failure);
    return;
  }
  // Busy with no issue or repo: the assignment belongs to the room, and OpenedPR keeps its value.
  slot->Status = kStatusBusy;
  slot->AssignedIssue = 0;
  slot->AssignedRepo.clear();
  slot->AssignedAt = now();
  // Unlocked before the save and the log line, as in dispatchIssue.
  lock.unlock();
  save();
  log_.log("dispatcher: matrix dispatch room={} assigned to slot={}", room, name);
}

void Dispatcher::onMatrixMessage(std::string_view room, std::string_view sender,
                                 std::string_view body) {
  // Messages that do not start with the prefix are ignored without a log line.
  if (auto event = matrixRequest(room, sender, body)) handleMatrixMessage(*event);
}

}  // namespace tolvo::dispatcher
