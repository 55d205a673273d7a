/*
 * Implements the Dispatcher's construction and teardown, the state file, the background task
 * runner and the read-only views. The slot table and queue sit under mu_; save also holds saveMu_
 * from snapshot to write, and load drops mu_ around each network identity check. Entries that a
 * drain is delivering live in draining_, and save writes them back at the queue's head. Background
 * threads move their own handles from bgRunning_ to bgFinished_ when done, and the next
 * startBackground, waitForBackground or the destructor joins them.
 */
#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <system_error>

#include "base/fs.h"

namespace tolvo::dispatcher {

Dispatcher::Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
                       std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                       DispatcherOptions options)
    : repo_(std::move(repo)),
      selfURL_(std::move(selfURL)),
      relayURL_(std::move(relayURL)),
      matrixBotToken_(std::move(matrixBotToken)),
      commenter_(std::move(commenter)),
      client_(options.slotTimeout),
      stateFile_(std::move(stateFile)),
      log_(options.logger != nullptr ? *options.logger : base::stdLogger()),
      clock_(options.clock ? std::move(options.clock) : std::function<base::Time()>(base::Time::now)) {
  // A slot's own-token commenter copies the default's base URL and client, so it exists only when
  // the default is an HTTPCommenter; otherwise every slot falls back to the default, which may be
  // null.
  auto* http = dynamic_cast<HTTPCommenter*>(commenter_.get());
  for (const SlotConfig& config : slots) {
    slotState state;
    state.Config = config;
    // A later config with the same name replaces the earlier one. The erase below drops an earlier
    // commenter when the replacing config has no token.
    slots_.insert_or_assign(config.Name, std::move(state));
    // Slots with their own token comment under their own account; the rest share the default.
    if (!config.Token.empty() && http != nullptr) {
      slotCommenters_[config.Name] =
          std::make_shared<HTTPCommenter>(http->BaseURL, config.Token, http->Client);
    } else {
      slotCommenters_.erase(config.Name);
    }
  }
}

// Setting bgClosed_ first makes any later startBackground drop its task. Running threads capture
// this, so all of them must finish and be joined before the members are destroyed.
Dispatcher::~Dispatcher() {
  std::unique_lock lock(bgMu_);
  bgClosed_ = true;
  bgChanged_.wait(lock, [&] { return bgRunning_.empty(); });
  for (auto& t : bgFinished_) t.join();
  bgFinished_.clear();
}

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          std::string stateFile, DispatcherOptions options) {
  return std::make_unique<Dispatcher>(std::move(repo), std::move(selfURL), std::move(relayURL),
                                      std::move(matrixBotToken), slots, std::move(commenter),
                                      std::move(stateFile), std::move(options));
}

void Dispatcher::setRoomBoundMatrix(bool bound) { roomBoundMatrix_ = bound; }

base::Time Dispatcher::now() const { return clock_(); }

ForgejoCommenter* Dispatcher::commenterFor(const std::string& slotName) const {
  if (auto it = slotCommenters_.find(slotName); it != slotCommenters_.end()) return it->second.get();
  return commenter_.get();
}

Status Dispatcher::postComment(ForgejoCommenter* commenter, const std::string& repo,
                               std::int64_t issue, const std::string& body) {
  // Without a commenter, comments are skipped and count as success.
  if (commenter == nullptr) return {};
  return commenter->PostComment(repo, issue, body);
}

// ---- persistence ----

void Dispatcher::save() {
  if (stateFile_.empty()) return;
  // Held from the snapshot through the write, so a later snapshot never lands on disk before an
  // earlier one.
  std::lock_guard saveLock(saveMu_);
  dispatcherState state;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, slot] : slots_) state.Slots[name] = persistedSlot::of(slot);
    // Entries a drain is still delivering were at the head when it took them, and go back there
    // if the delivery fails. A save made meanwhile keeps them there: otherwise a crash before the
    // drain's own save would lose a request that the sender was told is queued.
    std::vector<const DrainingEntry*> inFlight;
    for (const auto& [name, drain] : draining_) inFlight.push_back(&drain);
    // Sorted by take order: drains that took entries as taken 3 and 4 write them as 3, 4, ahead of
    // the queue's remaining entries.
    std::sort(inFlight.begin(), inFlight.end(),
              [](const DrainingEntry* a, const DrainingEntry* b) { return a->taken < b->taken; });
    for (const DrainingEntry* drain : inFlight) state.Queue.push_back(drain->work);
    state.Queue.insert(state.Queue.end(), queue_.begin(), queue_.end());
  }
  std::string bytes;
  try {
    // An encoding failure is logged and leaves the existing file untouched.
    bytes = state.encode();
  } catch (const std::exception& e) {
    log_.log("dispatcher: save: marshal failed: {}", e.what());
    return;
  }
  // writeFileAtomic writes and flushes stateFile + ".tmp" and renames it over the file; only its
  // last step reports a rename.
  if (Status s = base::writeFileAtomic(stateFile_, bytes, 0644); !s) {
    if (s.error().message().starts_with("rename ")) {
      log_.log("dispatcher: save: rename failed: {}", s.error().message());
    } else {
      log_.log("dispatcher: save: write failed: {}", s.error().message());
    }
  }
}

void Dispatcher::load() {
  if (stateFile_.empty()) return;
  // A missing file is a normal first start and is not logged.
  auto data = base::readFile(stateFile_);
  if (!data) {
    if (!data.error().notFound()) {
      log_.log("dispatcher: load: read failed: {}", data.error().message());
    }
    return;
  }
  auto state = dispatcherState::parse(*data);
  if (!state) {
    log_.log("dispatcher: load: unmarshal failed: {}", state.error().message());
    return;
  }

  std::unique_lock lock(mu_);
  // Names not in the table are skipped. OpenedPR is restored whatever the saved status, but only a
  // saved busy slot that passes its identity check gets its assignment back.
  for (const auto& [name, saved] : state->Slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      log_.log("dispatcher: load: ignoring state for unknown slot {}", base::quote(name));
      continue;
    }
    it->second.OpenedPR = saved.OpenedPR;
    if (saved.Status != kStatusBusy) continue;
    const SlotConfig config = it->second.Config;
    // The check is a network call of up to the slot time limit; nothing waits on the table for it.
    lock.unlock();
    Status identity = verifySlotIdentity(config);
    lock.lock();
    // Looked up again after relocking rather than holding a reference across the unlocked check.
    slotState& slot = slots_.at(name);
    // A failed check leaves the slot as constructed; only the log line records the lost
    // assignment.
    if (!identity) {
      log_.log("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
               name, saved.AssignedIssue, identity.error().message());
      continue;
    }
    slot.Status = kStatusBusy;
    slot.AssignedIssue = saved.AssignedIssue;
    slot.AssignedRepo = saved.AssignedRepo;
    slot.AssignedAt = saved.AssignedAt;
    log_.log("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
             saved.AssignedIssue, saved.AssignedRepo);
  }
  // Appended after any entries already queued, with no check against kQueueCap.
  for (const auto& entry : state->Queue) queue_.push_back(entry);
  if (!state->Queue.empty()) {
    log_.log("dispatcher: load: restored {} queued items", state->Queue.size());
  }
}

// ---- background tasks ----

void Dispatcher::startBackground(std::function<void()> task) {
  {
    std::lock_guard lock(bgMu_);
    // Joins threads that have finished so their handles do not pile up.
    for (auto& t : bgFinished_) t.join();
    bgFinished_.clear();
    if (bgClosed_) return;
    const std::uint64_t id = bgNext_++;
    try {
      // The thread looks up its own entry under bgMu_, which this call holds until the entry is in
      // place. A thread cannot join itself, so it moves its handle to bgFinished_ for a later
      // caller to join.
      bgRunning_.emplace(id, std::thread([this, id, task] {
                           task();
                           std::lock_guard done(bgMu_);
                           auto it = bgRunning_.find(id);
                           bgFinished_.push_back(std::move(it->second));
                           bgRunning_.erase(it);
                           bgChanged_.notify_all();
                         }));
      return;
    } catch (const std::system_error&) {
      // Out of threads: do the work on the caller's thread rather than not at all.
    }
  }
  // Runs outside bgMu_, since the task may itself start background work.
  task();
}

void Dispatcher::startDrain() {
  startBackground([this] { tryDrainQueue(); });
}

void Dispatcher::waitForBackground() {
  std::unique_lock lock(bgMu_);
  // Tasks started while waiting are waited for too; return needs an empty bgRunning_.
  bgChanged_.wait(lock, [&] { return bgRunning_.empty(); });
  for (auto& t : bgFinished_) t.join();
  bgFinished_.clear();
}

// ---- views ----

std::vector<slotState> Dispatcher::slotsSnapshot() const {
  std::vector<slotState> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, slot] : slots_) out.push_back(slot);
  }
  // Sorted by name because the table's iteration order is unspecified.
  std::sort(out.begin(), out.end(),
            [](const slotState& a, const slotState& b) { return a.Config.Name < b.Config.Name; });
  return out;
}

std::vector<agent::queuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

std::string Dispatcher::slotsJSON() const {
  std::vector<slotState> slots;
  std::size_t queueLength = 0;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and rendered outside it; queue_length counts only queue_, not the
    // entries drains are delivering.
    for (const auto& [name, slot] : slots_) slots.push_back(slot);
    queueLength = queue_.size();
  }
  std::sort(slots.begin(), slots.end(),
            [](const slotState& a, const slotState& b) { return a.Config.Name < b.Config.Name; });
  base::OrderedJson table = base::OrderedJson::object();
  for (const slotState& slot : slots) {
    // The slot's Forgejo token stays out: anyone who can reach the port may read this.
    base::OrderedJson entry = base::OrderedJson::object();
    entry["Config"] = base::OrderedJson{{"Name", slot.Config.Name},
                                        {"URL", slot.Config.URL},
                                        {"MatrixRoomID", slot.Config.MatrixRoomID}};
    const base::OrderedJson persisted = persistedSlot::of(slot).toJSON();
    // The persisted fields are added after Config, in the order toJSON gives them.
    for (const auto& [key, value] : persisted.items()) entry[key] = value;
    table[slot.Config.Name] = std::move(entry);
  }
  base::OrderedJson answer = base::OrderedJson::object();
  answer["queue_length"] = queueLength;
  answer["slots"] = std::move(table);
  return base::toJSON(answer);
}

std::string Dispatcher::queueJSON() const {
  base::OrderedJson list = base::OrderedJson::array();
  // Built from queueSnapshot, so entries a drain is delivering do not appear.
  for (const auto& entry : queueSnapshot()) list.push_back(entry.toJSON());
  return base::toJSON(list);
}

}  // namespace tolvo::dispatcher
