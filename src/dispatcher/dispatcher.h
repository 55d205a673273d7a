// The dispatcher: the slot table and the request queue, how Forgejo and Matrix requests are routed
// to slots, how slots are reached, the state file, and the HTTP surface the relay, the slots and
// people talk to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "agent/event.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/text.h"
#include "dispatcher/commenter.h"
#include "dispatcher/state.h"

namespace tolvo::dispatcher {

// Routers add queue entries only below this many (a restored state file may hold more).
inline constexpr std::size_t kQueueCap = 20;
inline constexpr std::string_view kDefaultIntent = "(no specific instructions)";
// Comments by these logins are never requests.
inline constexpr std::string_view kBotUser = "forgejo-actions";
// /wakeup and /broadcast read at most this much of a body.
inline constexpr std::size_t kMaxBodyBytes = 65536;

struct ClaudeCommand {
  std::string intent;  // the rest of the command's line, trimmed; may be empty
  bool stop = false;   // "/claude stop" or "/claude cancel"
  bool found = false;  // false: the text holds no command at all
};

// Finds "/claude" anywhere in a comment, in any letter case, and reads the rest of its line.
ClaudeCommand parseClaudeCommand(std::string_view text);

// The request record for a chat message that begins with "!claude" (any case, after blanks), or
// nullopt for any other message. The intent may span several lines.
std::optional<agent::wakeupEvent> matrixRequest(std::string_view room, std::string_view sender,
                                                std::string_view body);

struct DispatcherOptions {
  base::Logger* logger = nullptr;  // nullptr: base::stdLogger()
  // Limit for each identity check and delivery to a slot listener.
  std::chrono::nanoseconds slotTimeout = std::chrono::seconds(5);
  std::function<base::Time()> clock;  // empty: base::Time::now
};

class Dispatcher {
 public:
  // Prefer NewDispatcher. `slots` in command-line order; a later slot with the same name replaces
  // an earlier one. `commenter` may be null (no comments). An empty `stateFile` disables
  // persistence.
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
             std::string matrixBotToken, const std::vector<SlotConfig>& slots,
             std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
             DispatcherOptions options = {});
  // Waits for the background drains. A server with this dispatcher's routes must be stopped
  // first.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Matrix messages only to the slot bound to their room (true) or like issue requests (false).
  void setRoomBoundMatrix(bool bound);
  const std::string& repo() const { return repo_; }
  const std::string& selfURL() const { return selfURL_; }
  const std::string& relayURL() const { return relayURL_; }

  // ---- persistence ----
  // Writes the state file atomically; failures are logged.
  void save();
  // Restores slots and queue; once, before serving. Failures are logged, never returned.
  void load();

  // ---- routing ----
  // Handles one event from /wakeup by its `event` value; returns when handling is complete.
  void handleEvent(const agent::wakeupEvent& event);
  void handleIssueComment(const agent::wakeupEvent& event);
  // Sticky slot, PR owner, bound room, any free slot, else the queue; then save and acknowledge.
  void dispatchIssue(const std::string& intent, const agent::wakeupEvent& event);
  void handleMatrixMessage(const agent::wakeupEvent& event);
  bool isRoomBound(const std::string& room) const;
  void dispatchMatrixBound(const std::string& intent, const agent::wakeupEvent& event);
  // The Matrix loop's callback: messages not starting with "!claude" are ignored.
  void onMatrixMessage(std::string_view room, std::string_view sender, std::string_view body);

  // ---- slots ----
  Status verifySlotIdentity(const SlotConfig& slot) const;
  Status postToSlot(const SlotConfig& slot, std::string_view body) const;
  void stopSlotForIssue(const std::string& repo, std::int64_t issue);
  // Moves at most the queue's head into one free slot.
  void tryDrainQueue();
  // tryDrainQueue as a background task owned by this dispatcher.
  void startDrain();
  // Blocks until no background task runs (tests; shutdown).
  void waitForBackground();

  // The dispatch message for the named slot, with its token and default room.
  std::string dispatchMsg(const std::string& intent, const std::string& slotName,
                          const agent::wakeupEvent& event) const;

  // ---- HTTP ----
  // Registers /wakeup, /slot/free, /slot/opened-pr, /slots, /queue, /broadcast and /healthz.
  // The handlers share `owner` (when given, this dispatcher's own pointer), so requests cut off by
  // a server closed without grace never outlive it.
  void Router(base::HttpServer& server, std::shared_ptr<Dispatcher> owner = nullptr);
  void HandleWakeup(const httplib::Request& req, httplib::Response& res);
  void HandleSlotFree(const httplib::Request& req, httplib::Response& res);
  void HandleSlotOpenedPR(const httplib::Request& req, httplib::Response& res);
  void HandleSlots(const httplib::Request& req, httplib::Response& res);
  void HandleQueue(const httplib::Request& req, httplib::Response& res);
  void HandleBroadcast(const httplib::Request& req, httplib::Response& res);

  // ---- views (copies taken under the table lock) ----
  std::vector<slotState> slotsSnapshot() const;  // by name
  std::vector<agent::queuedWork> queueSnapshot() const;
  std::string slotsJSON() const;  // the /slots answer, without the final newline
  std::string queueJSON() const;  // the /queue answer, without the final newline

 private:
  enum class Failed { kIdentity, kDelivery };
  struct AttemptFailure {
    Failed step;
    Error error;
  };

  base::Time now() const;
  ForgejoCommenter* commenterFor(const std::string& slotName) const;
  static Status postComment(ForgejoCommenter* commenter, const std::string& repo,
                            std::int64_t issue, const std::string& body);

  // Under mu_: identity check, then delivery of the dispatch message to a free slot.
  std::optional<AttemptFailure> offerNewWork(const SlotConfig& slot, const std::string& intent,
                                             const agent::wakeupEvent& event) const;
  void logAttemptFailure(std::string_view role, const std::string& slot,
                         const AttemptFailure& failure);
  // Under mu_: marks the slot busy with the request.
  void assign(slotState& slot, const agent::wakeupEvent& event);
  // Under mu_: free and not claimed by a running drain.
  bool availableLocked(const slotState& slot) const;
  // Under mu_: true while a drain delivers an entry that would change how `event` is routed
  // (same issue, or a slot that the routing rules would pick for it).
  bool drainTouchesLocked(const agent::wakeupEvent& event) const;

  void startBackground(std::function<void()> task);

  const std::string repo_;
  const std::string selfURL_;
  const std::string relayURL_;
  const std::string matrixBotToken_;
  const std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  base::HttpClient client_;
  const std::string stateFile_;
  std::atomic<bool> roomBoundMatrix_{false};
  base::Logger& log_;
  std::function<base::Time()> clock_;

  // Lock order: saveMu_ before mu_, never the other way round.
  mutable std::mutex mu_;
  std::mutex saveMu_;
  std::unordered_map<std::string, slotState> slots_;
  std::deque<agent::queuedWork> queue_;
  // An entry a drain has taken off the queue and is delivering; `taken` orders such entries as
  // they stood in the queue.
  struct DrainingEntry {
    std::uint64_t taken = 0;
    agent::queuedWork work;
  };
  // Slot name to the entry a drain is delivering to it. Such a slot is still free but taken:
  // no other routing or drain gives it new work until the drain has finished. Saves still write
  // these entries at the head of the queue, so a crash mid-delivery loses none of them.
  std::unordered_map<std::string, DrainingEntry> draining_;
  std::uint64_t drainsTaken_ = 0;
  std::condition_variable drainFinished_;  // with mu_

  std::mutex bgMu_;
  std::condition_variable bgChanged_;
  bool bgClosed_ = false;
  std::uint64_t bgNext_ = 0;
  std::unordered_map<std::uint64_t, std::thread> bgRunning_;
  std::vector<std::thread> bgFinished_;
};

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          std::string stateFile, DispatcherOptions options = {});

}  // namespace tolvo::dispatcher
