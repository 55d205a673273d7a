/*
 * Converts the dispatcher's slot table and work queue to and from the JSON text of the state file.
 * encode writes each persistedSlot through toJSON in name order and the queue through
 * queuedWork::toJSON. parse reverses this, running persistedSlot::fromJSON on each slots member
 * and queuedWork::fromJSON on each queue element, and stops at the first error. persistedSlot::of
 * copies the part of a live slotState that is kept, leaving out its Config. The local getTime
 * reads assigned_at and keeps the zero time for a missing or null member.
 */
#include "dispatcher/state.h"

namespace tolvo::dispatcher {
namespace {

// A time member: absent or null is the zero time, anything but an RFC 3339 text is an error.
Result<base::Time> getTime(const base::Json& record, std::string_view key) {
  // getString gives an empty text both for a missing or null member and for an explicit "", so the
  // empty case below looks at the member itself to tell the two apart.
  auto v = base::getString(record, key);
  if (!v) return std::unexpected(v.error());
  if (v->empty()) {
    // Only a missing or null member is the zero time; an empty text is not a time.
    if (auto it = record.find(std::string(key)); it != record.end() && it->is_string()) {
      return fail("parsing time \"\" as RFC 3339: empty text");
    }
    return base::Time{};
  }
  auto t = base::parseRFC3339(*v);
  if (!t) return std::unexpected(t.error());
  return *t;
}

}  // namespace

persistedSlot persistedSlot::of(const slotState& s) {
  return persistedSlot{s.Status, s.AssignedIssue, s.AssignedRepo, s.AssignedAt, s.OpenedPR};
}

base::OrderedJson persistedSlot::toJSON() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["status"] = Status;
  // Zero and empty members are left out, and fromJSON reads a missing member back as 0 or empty,
  // so they survive a round trip. assigned_at is always written, and its zero-time text parses
  // back to the zero time.
  if (AssignedIssue != 0) j["assigned_issue"] = AssignedIssue;
  if (!AssignedRepo.empty()) j["assigned_repo"] = AssignedRepo;
  j["assigned_at"] = base::formatRFC3339Nano(AssignedAt);
  if (OpenedPR != 0) j["opened_pr"] = OpenedPR;
  return j;
}

Result<persistedSlot> persistedSlot::fromJSON(const base::Json& j) {
  persistedSlot p;
  // A null slot value gives a default slot with an empty Status, as the test's slot "b" checks.
  if (j.is_null()) return p;
  if (!j.is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type persistedSlot", j.type_name());
  }
  // All five members are read before any is stored, so a bad member anywhere returns an error and
  // never a partly filled slot.
  auto status = base::getString(j, "status");
  if (!status) return std::unexpected(status.error());
  auto issue = base::getInt64(j, "assigned_issue");
  if (!issue) return std::unexpected(issue.error());
  auto repo = base::getString(j, "assigned_repo");
  if (!repo) return std::unexpected(repo.error());
  auto at = getTime(j, "assigned_at");
  if (!at) return std::unexpected(at.error());
  auto pr = base::getInt64(j, "opened_pr");
  if (!pr) return std::unexpected(pr.error());
  p.Status = std::move(*status);
  p.AssignedIssue = *issue;
  p.AssignedRepo = std::move(*repo);
  p.AssignedAt = *at;
  p.OpenedPR = *pr;
  return p;
}

std::string dispatcherState::encode() const {
  base::OrderedJson slots = base::OrderedJson::object();
  for (const auto& [name, slot] : Slots) slots[name] = slot.toJSON();
  // Starting as null makes an empty queue encode as null rather than []; parse accepts both.
  base::OrderedJson queue = nullptr;
  if (!Queue.empty()) {
    queue = base::OrderedJson::array();
    for (const auto& w : Queue) queue.push_back(w.toJSON());
  }
  base::OrderedJson state = base::OrderedJson::object();
  state["slots"] = std::move(slots);
  state["queue"] = std::move(queue);
  return base::toJSON(state, base::JsonStyle{.indent = 2});
}

Result<dispatcherState> dispatcherState::parse(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return std::unexpected(j.error());
  dispatcherState state;
  // A document that is only null gives an empty state with no slots and no queue.
  if (j->is_null()) return state;
  if (!j->is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type dispatcherState", j->type_name());
  }
  auto slots = base::getObject(*j, "slots");
  if (!slots) return std::unexpected(slots.error());
  // A null pointer here means "slots" was absent or null, and the slot table stays empty. A member
  // of the wrong JSON type has already failed in getObject.
  if (*slots != nullptr) {
    for (const auto& [name, value] : (*slots)->items()) {
      auto slot = persistedSlot::fromJSON(value);
      if (!slot) return std::unexpected(slot.error());
      state.Slots[name] = std::move(*slot);
    }
  }
  auto queue = base::getArray(*j, "queue");
  if (!queue) return std::unexpected(queue.error());
  // As with slots, an absent or null queue leaves Queue empty, and a non-array queue has already
  // failed in getArray.
  if (*queue != nullptr) {
    for (const auto& value : **queue) {
      auto w = agent::queuedWork::fromJSON(value);
      if (!w) return std::unexpected(w.error());
      state.Queue.push_back(std::move(*w));
    }
  }
  return state;
}

}  // namespace tolvo::dispatcher
