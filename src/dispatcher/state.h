// The dispatcher's slot table entries and the state file that carries them and the queue across
// restarts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvo::dispatcher {

inline constexpr std::string_view kStatusFree = "free";
inline constexpr std::string_view kStatusBusy = "busy";

// One configured slot, fixed for the life of the process.
struct SlotConfig {
  std::string Name;          // key of the slot table; what the slot's /healthz reports
  std::string URL;           // base URL of the slot's wakeup listener, no trailing slash
  std::string Token;         // the slot's own Forgejo token, may be empty
  std::string MatrixRoomID;  // the slot's default Matrix room, may be empty

  friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

// The live state of one slot.
struct slotState {
  SlotConfig Config;
  std::string Status{kStatusFree};
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  base::Time AssignedAt;  // zero when never assigned or after /slot/free
  std::int64_t OpenedPR = 0;

  bool busy() const { return Status == kStatusBusy; }
  bool free() const { return Status == kStatusFree; }
};

// What the state file keeps of a slot.
struct persistedSlot {
  std::string Status;
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  base::Time AssignedAt;
  std::int64_t OpenedPR = 0;

  static persistedSlot of(const slotState& s);
  // status, assigned_issue (not 0), assigned_repo (not empty), assigned_at (always), opened_pr
  // (not 0).
  base::OrderedJson toJSON() const;
  static Result<persistedSlot> fromJSON(const base::Json& j);
};

// The content of the state file.
struct dispatcherState {
  std::map<std::string, persistedSlot> Slots;  // by name, which is also the order written
  std::vector<agent::queuedWork> Queue;        // head first

  // Two-space indentation, no final newline; an empty queue is written as null.
  std::string encode() const;
  // Accepts a null, empty or absent queue.
  static Result<dispatcherState> parse(std::string_view text);
};

}  // namespace tolvo::dispatcher
