/*
 * Serves the Matrix homeserver fake over plain HTTP: every route records the request, then checks
 * the bearer token and any forced failure, and only then runs its handler. Tests change the shared
 * state (joined and invited rooms, the event stream, failures, the hold flag) under mu_ and notify
 * cv_, which wakes both long-polling syncs and threads in waitFor. Sync tokens are positions in
 * stream_: "s<N>" means the first N items were delivered. Join routes are registered per room as
 * rooms become known, since each route matches one exact path.
 */
#include "fakes/fake_homeserver.h"

#include <stdexcept>

namespace tolvo::testing {

// Listening on port 0 takes a free port chosen by the system; binding failure throws, so no fake
// is left half built.
FakeHomeserver::FakeHomeserver(std::string token, std::string userID)
    : token_(std::move(token)), userID_(std::move(userID)), server_(std::make_unique<base::HttpServer>()) {
  server_->route(kSyncPath, [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // A request is recorded even when it is then refused, so tests can count rejected calls; the
    // token check comes first, so a bad token yields 401 without using up a counted failure.
    if (!authorized(req, res) || forcedFailure(req.path, res)) return;
    handleSync(req, res);
  });
  server_->route(kWhoamiPath, [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorized(req, res) || forcedFailure(req.path, res)) return;
    base::jsonAnswer(res, 200, base::toJSON(base::Json{{"user_id", userID_}}));
  });
  auto port = server_->listen("127.0.0.1", 0);
  if (!port) throw std::runtime_error(port.error().message());
  port_ = *port;
  server_->start();
}

FakeHomeserver::~FakeHomeserver() {
  server_->stop(std::chrono::seconds(2));
}

std::string FakeHomeserver::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHomeserver::record(const httplib::Request& req) {
  RecordedRequest r = RecordedRequest::of(req);
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
  // Notifying here wakes waitFor callers, whose predicate reads requests_.
  cv_.notify_all();
}

bool FakeHomeserver::authorized(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
  base::jsonAnswer(res, 401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})");
  return false;
}

bool FakeHomeserver::forcedFailure(const std::string& path, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(path);
  // left == 0 means the counted failures are used up; a negative left is never decremented, so it
  // fails every request. E.g. count 2: the first two requests get the forced status, the third
  // reaches the handler.
  if (it == failures_.end() || it->second.left == 0) return false;
  if (it->second.left > 0) --it->second.left;
  res.status = it->second.status;
  res.set_content(it->second.body, "application/json");
  return true;
}

void FakeHomeserver::addJoinRoute(const std::string& roomID) {
  // Both callers hold mu_, which also guards joinRoutes_; a room that is invited and later added
  // as joined keeps its single route.
  if (!joinRoutes_.insert(roomID).second) return;
  // The server matches decoded paths, so an escaped "/" in the room ID still finds this route;
  // tests look at the recorded target for the escaping itself.
  server_->route(kJoinPath + roomID, [this, roomID](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!authorized(req, res) || forcedFailure(req.path, res)) return;
    handleJoin(roomID, req, res);
  });
}

void FakeHomeserver::addJoinedRoom(const std::string& roomID) {
  std::lock_guard lock(mu_);
  joined_.insert(roomID);
  addJoinRoute(roomID);
}

void FakeHomeserver::postEvent(const std::string& roomID, base::Json event) {
  std::lock_guard lock(mu_);
  // A missing event ID defaults to "$" plus the item's stream index, e.g. "$3" for the fourth
  // item, invitation items included.
  if (event.is_object() && !event.contains("event_id")) event["event_id"] = "$" + std::to_string(stream_.size());
  stream_.push_back({false, roomID, std::move(event)});
  cv_.notify_all();
}

void FakeHomeserver::postMessage(const std::string& roomID, const std::string& sender,
                                 const std::string& body, const std::string& msgtype) {
  postEvent(roomID, {{"type", "m.room.message"},
                     {"sender", sender},
                     {"content", {{"msgtype", msgtype}, {"body", body}}}});
}

void FakeHomeserver::invite(const std::string& roomID) {
  std::lock_guard lock(mu_);
  invited_.insert(roomID);
  addJoinRoute(roomID);
  // An invitation is a stream item without an event, so a sync past its position lists the room
  // under rooms.invite.
  stream_.push_back({true, roomID, nullptr});
  cv_.notify_all();
}

void FakeHomeserver::failRequests(const std::string& path, int status, std::string body, int count) {
  std::lock_guard lock(mu_);
  // Replaces any earlier failure for the path, resetting its remaining count.
  failures_[path] = {status, std::move(body), count};
}

void FakeHomeserver::clearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeHomeserver::holdSyncs(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}

void FakeHomeserver::handleJoin(const std::string& roomID, const httplib::Request& req,
                                httplib::Response& res) {
  if (req.method != "POST") {
    base::jsonAnswer(res, 405, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    return;
  }
  std::lock_guard lock(mu_);
  // Joining an already joined room succeeds again; erase does nothing when the room was not
  // invited.
  if (!invited_.contains(roomID) && !joined_.contains(roomID)) {
    base::jsonAnswer(res, 404, R"({"errcode":"M_NOT_FOUND","error":"No known servers"})");
    return;
  }
  invited_.erase(roomID);
  joined_.insert(roomID);
  base::jsonAnswer(res, 200, base::toJSON(base::Json{{"room_id", roomID}}));
}

// An initial sync lists every joined room, even without events, and every pending invite, then
// replays the whole stream; an incremental one covers only items from `since` on. Items of rooms
// the account was not in are skipped but still counted in next_batch, so they are not sent once it
// joins later.
std::string FakeHomeserver::syncBody(size_t since, bool initial) const {
  base::Json join = base::Json::object();
  base::Json invite = base::Json::object();
  if (initial) {
    for (const auto& room : joined_) join[room]["timeline"]["events"] = base::Json::array();
    for (const auto& room : invited_) invite[room] = base::Json::object();
  }
  for (size_t i = initial ? 0 : since; i < stream_.size(); ++i) {
    const Item& item = stream_[i];
    if (item.invite) {
      // An invitation item shows only while still pending; after the join it is left out.
      if (invited_.contains(item.room)) invite[item.room] = base::Json::object();
    } else if (joined_.contains(item.room)) {
      join[item.room]["timeline"]["events"].push_back(item.event);
    }
  }
  // With five items in the stream next_batch is "s5", however many were filtered out.
  base::Json body = {{"next_batch", "s" + std::to_string(stream_.size())},
                     {"rooms", {{"join", join}, {"invite", invite}}}};
  return base::toJSON(body);
}

void FakeHomeserver::handleSync(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") {
    base::jsonAnswer(res, 405, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    return;
  }
  const std::string since = req.get_param_value("since");
  size_t from = 0;
  if (!since.empty()) {
    try {
      // The token must be "s" and a number, e.g. "s12" gives from 12; "12" or "sx" get 400.
      if (since[0] != 's') throw std::invalid_argument(since);
      from = std::stoul(since.substr(1));
    } catch (const std::exception&) {
      base::jsonAnswer(res, 400, R"({"errcode":"M_INVALID_PARAM","error":"bad since"})");
      return;
    }
  }
  long timeoutMs = 0;
  // Without a timeout the wait below lasts zero milliseconds, so the poll answers at once.
  if (req.has_param("timeout")) timeoutMs = std::stol(req.get_param_value("timeout"));

  std::unique_lock lock(mu_);
  const std::stop_token stop = server_->stopToken();
  // Only incremental syncs wait; an initial sync answers at once with the full state.
  if (!since.empty()) {
    // A held sync blocks here first, so the time-out only starts counting after release.
    cv_.wait(lock, stop, [&] { return !hold_; });
    if (stop.stop_requested()) return;
    // Long poll: answer as soon as something visible arrived after `since`, or at the time-out.
    auto visible = [&] {
      for (size_t i = from; i < stream_.size(); ++i) {
        const Item& item = stream_[i];
        if (item.invite ? invited_.contains(item.room) : joined_.contains(item.room)) return true;
      }
      return false;
    };
    // Wakes when an item at or after `from` becomes visible or timeoutMs passes; either way the
    // answer is built from the state at that moment. On stop the handler returns without setting
    // an answer.
    cv_.wait_for(lock, stop, std::chrono::milliseconds(timeoutMs), visible);
    if (stop.stop_requested()) return;
  }
  base::jsonAnswer(res, 200, syncBody(from, since.empty()));
}

std::set<std::string> FakeHomeserver::joinedRooms() const {
  std::lock_guard lock(mu_);
  return joined_;
}

std::vector<RecordedRequest> FakeHomeserver::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHomeserver::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

bool FakeHomeserver::waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so `done` must not call methods of this fake that lock mu_
  // again.
  return cv_.wait_for(lock, timeout, [&] { return done(requests_); });
}

bool FakeHomeserver::waitForCount(const std::string& path, size_t n,
                                  std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<RecordedRequest>& reqs) {
        // Paths compare exactly, so a join path must include the room ID.
        size_t seen = 0;
        for (const auto& r : reqs) seen += r.path == path ? 1 : 0;
        return seen >= n;
      },
      timeout);
}

}  // namespace tolvo::testing
