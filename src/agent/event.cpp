/*
 * Converts wakeup events and queued work to and from JSON, and builds the message bodies sent for
 * dispatch, stop and broadcast. toJSON leaves out empty strings, a zero issue and a false
 * matrix_source, while fromJSON decodes each field by key and fails on a field of the wrong type.
 * parse is fromJSON applied to raw text. broadcastMessage passes a caller's object through, adding
 * a default event and turning its numbers into doubles.
 */
#include "agent/event.h"

namespace tolvo::agent {

base::OrderedJson wakeupEvent::toJSON() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["event"] = Event;
  j["repo"] = Repo;
  // Issue 0 means none and is left out of the output.
  if (Issue != 0) j["issue"] = Issue;
  if (!Title.empty()) j["title"] = Title;
  if (!User.empty()) j["user"] = User;
  if (!Comment.empty()) j["comment"] = Comment;
  if (!Branch.empty()) j["branch"] = Branch;
  if (!Status.empty()) j["status"] = Status;
  if (!MatrixRoomID.empty()) j["matrix_room_id"] = MatrixRoomID;
  // Written only when true.
  if (MatrixSource) j["matrix_source"] = true;
  return j;
}

Result<wakeupEvent> wakeupEvent::fromJSON(const base::Json& j) {
  wakeupEvent e;
  // A null value decodes to a default event with every field empty.
  if (j.is_null()) return e;
  if (!j.is_object())
    return failf("json: cannot unmarshal {} into Go value of type wakeupEvent", j.type_name());
  std::pair<const char*, std::string wakeupEvent::*> texts[] = {
      {"event", &wakeupEvent::Event},     {"repo", &wakeupEvent::Repo},
      {"title", &wakeupEvent::Title},     {"user", &wakeupEvent::User},
      {"comment", &wakeupEvent::Comment}, {"branch", &wakeupEvent::Branch},
      {"status", &wakeupEvent::Status},   {"matrix_room_id", &wakeupEvent::MatrixRoomID}};
  for (auto [key, field] : texts) {
    auto v = base::getString(j, key);
    if (!v) return std::unexpected(v.error());
    e.*field = std::move(*v);
  }
  // A non-integer "issue" fails the whole decode.
  auto issue = base::getInt64(j, "issue");
  if (!issue) return std::unexpected(issue.error());
  e.Issue = *issue;
  auto source = base::getBool(j, "matrix_source");
  if (!source) return std::unexpected(source.error());
  e.MatrixSource = *source;
  return e;
}

Result<wakeupEvent> wakeupEvent::parse(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j) return std::unexpected(j.error());
  return fromJSON(*j);
}

base::OrderedJson queuedWork::toJSON() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["evt"] = Evt.toJSON();
  j["intent"] = Intent;
  return j;
}

Result<queuedWork> queuedWork::fromJSON(const base::Json& j) {
  queuedWork w;
  if (j.is_null()) return w;
  if (!j.is_object())
    return failf("json: cannot unmarshal {} into Go value of type queuedWork", j.type_name());
  // A missing "evt" leaves the default event in place.
  if (auto it = j.find("evt"); it != j.end()) {
    auto evt = wakeupEvent::fromJSON(*it);
    if (!evt) return std::unexpected(evt.error());
    w.Evt = std::move(*evt);
  }
  auto intent = base::getString(j, "intent");
  if (!intent) return std::unexpected(intent.error());
  w.Intent = std::move(*intent);
  return w;
}

std::string dispatchMessage(const std::string& dispatcherURL, const std::string& intent,
                            const wakeupEvent& request, const dispatchSlot& slot,
                            const std::string& matrixBotToken) {
  base::Json msg = {
      {"dispatcher_url", dispatcherURL}, {"event", "dispatch"},      {"intent", intent},
      {"issue", request.Issue},          {"repo", request.Repo},     {"title", request.Title},
      {"user", request.User},
  };
  if (!slot.forgejoToken.empty()) msg["forgejo_token"] = slot.forgejoToken;
  // The request's own room wins over the slot's. With the request room empty and the slot room
  // set, the slot's room is used.
  const std::string room = request.MatrixRoomID.empty() ? slot.matrixRoomID : request.MatrixRoomID;
  if (!room.empty()) {
    msg["matrix_room_id"] = room;
    // The bot token is sent only together with a room to use it in.
    if (!matrixBotToken.empty()) msg["matrix_bot_token"] = matrixBotToken;
  }
  // matrix_source marks only a room that came from the request, never one filled in from the slot.
  if (!request.MatrixRoomID.empty()) msg["matrix_source"] = true;
  return base::toJSON(msg);
}

std::string stopMessage(const std::string& repo, std::int64_t issue) {
  return base::toJSON(base::Json{{"event", "stop"}, {"issue", issue}, {"repo", repo}});
}

namespace {

// A broadcast body is carried as a generic JSON value, whose numbers are doubles: 12 stays 12,
// 2.50 becomes 2.5 and a huge integer takes its double form.
void numbersToDoubles(base::Json& j) {
  if (j.is_number_integer()) {
    // Values stored as unsigned, such as 18446744073709551615, are read as uint64 because they
    // would not fit int64_t.
    j = j.is_number_unsigned() ? static_cast<double>(j.get<std::uint64_t>())
                               : static_cast<double>(j.get<std::int64_t>());
  } else if (j.is_structured()) {
    for (auto& child : j) numbersToDoubles(child);
  }
}

}  // namespace

Result<std::string> broadcastMessage(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object())
    return failf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", j->type_name());
  // An existing "event" is kept as given, whatever its value.
  if (!j->contains("event")) (*j)["event"] = "broadcast";
  numbersToDoubles(*j);
  return base::toJSON(*j);
}

}  // namespace tolvo::agent
