// The wakeup event record that the relay, the dispatcher and the slot listeners exchange, and the
// three messages the dispatcher writes to slots (dispatch, stop, broadcast).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::agent {

struct wakeupEvent {
  std::string Event;
  std::string Repo;
  std::int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
  std::string MatrixRoomID;
  bool MatrixSource = false;

  // Field order; `event` and `repo` always, the rest only when set.
  base::OrderedJson toJSON() const;
  // Unknown keys are ignored, absent ones leave the field empty; a key of the wrong type fails.
  static Result<wakeupEvent> fromJSON(const base::Json& j);
  static Result<wakeupEvent> parse(std::string_view body);
  friend bool operator==(const wakeupEvent&, const wakeupEvent&) = default;
};

// A request waiting in the dispatcher's queue.
struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;

  base::OrderedJson toJSON() const;
  static Result<queuedWork> fromJSON(const base::Json& j);
  friend bool operator==(const queuedWork&, const queuedWork&) = default;
};

// What the dispatcher knows of the receiving slot when it writes a dispatch message; empty
// values (or a slot missing from the table) leave their keys out.
struct dispatchSlot {
  std::string forgejoToken;
  std::string matrixRoomID;  // the slot's default room
};

// The "dispatch" message, written compactly with sorted keys.
std::string dispatchMessage(const std::string& dispatcherURL, const std::string& intent,
                            const wakeupEvent& request, const dispatchSlot& slot,
                            const std::string& matrixBotToken);
// {"event":"stop","issue":N,"repo":"owner/name"}
std::string stopMessage(const std::string& repo, std::int64_t issue);
// The broadcast as sent to every slot: the body's keys unchanged, "event":"broadcast" added when
// the body has no `event`. The body must be one JSON object.
Result<std::string> broadcastMessage(std::string_view body);

}  // namespace tolvo::agent
