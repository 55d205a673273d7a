/*
 * Talks to a Matrix homeserver's client-server API and turns its sync answers into callback
 * deliveries. parseSyncResponse and parseTimeline decode a sync body into matrixSyncResponse.
 * Absent or null parts read as empty, and a wrong-typed part is an error value. matrixSyncClient
 * sends every request through doRequest, which adds the bearer token and turns a status of 300 or
 * more into an error; sync, joinRoom and whoami are thin wrappers over it. matrixSyncer::Run looks
 * up its identity, runs one initial sync whose timelines are discarded, then long-polls, joining
 * invitations and filtering each answer through deliver. The watched-room set is shared with other
 * threads under roomsMu_.
 */
#include "matrix/sync/sync.h"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace tolvo::matrix {
namespace {

constexpr const char* kSyncPath = "/_matrix/client/v3/sync";
constexpr const char* kJoinPath = "/_matrix/client/v3/join/";
constexpr const char* kWhoamiPath = "/_matrix/client/v3/account/whoami";

// Reads one joined room's timeline.events. A null room, a missing timeline or a missing events
// list all yield an empty list. A non-object room or event, or a wrong-typed type or sender, fails
// the whole parse. A null entry becomes a default event whose empty type deliver later skips.
Result<std::vector<matrixRoomEvent>> parseTimeline(const base::Json& room) {
  std::vector<matrixRoomEvent> events;
  if (room.is_null()) return events;
  if (!room.is_object()) return fail("json: cannot unmarshal " + std::string(room.type_name()) +
                                     " into field rooms.join of type object");
  auto timeline = base::getObject(room, "timeline");
  if (!timeline) return std::unexpected(timeline.error());
  if (!*timeline) return events;
  auto list = base::getArray(**timeline, "events");
  if (!list) return std::unexpected(list.error());
  if (!*list) return events;
  for (const auto& e : **list) {
    if (e.is_null()) {
      events.emplace_back();
      continue;
    }
    if (!e.is_object()) return fail("json: cannot unmarshal " + std::string(e.type_name()) +
                                    " into field timeline.events of type object");
    matrixRoomEvent ev;
    auto type = base::getString(e, "type");
    if (!type) return std::unexpected(type.error());
    auto sender = base::getString(e, "sender");
    if (!sender) return std::unexpected(sender.error());
    ev.type = std::move(*type);
    ev.sender = std::move(*sender);
    // content is copied raw with no type check, so a number or string here parses fine and is only
    // rejected later by decodeContent; without the key, ev.content stays default-constructed.
    if (auto it = e.find("content"); it != e.end()) ev.content = *it;
    events.push_back(std::move(ev));
  }
  return events;
}

struct textContent {
  std::string msgtype, body;
};

// The content of a message as the loop reads it; nullopt when it does not decode as an object
// with text fields.
std::optional<textContent> decodeContent(const base::Json& content) {
  if (!content.is_object()) return std::nullopt;
  auto msgtype = base::getString(content, "msgtype");
  auto body = base::getString(content, "body");
  // If either lookup fails, the whole content is unusable, so a message whose body is a number is
  // dropped rather than partly delivered.
  if (!msgtype || !body) return std::nullopt;
  return textContent{std::move(*msgtype), std::move(*body)};
}

}  // namespace

// Steps run in order: parse, top-level type, next_batch, rooms.join, then rooms.invite. The first
// failing step returns its error, so a half-filled response never comes back; a top-level null
// yields an empty response.
Result<matrixSyncResponse> parseSyncResponse(std::string_view body) {
  auto parsed = base::parseJSON(body);
  if (!parsed) return std::unexpected(parsed.error());
  matrixSyncResponse out;
  const base::Json& root = *parsed;
  if (root.is_null()) return out;
  if (!root.is_object())
    return fail("json: cannot unmarshal " + std::string(root.type_name()) + " into sync response");
  auto next = base::getString(root, "next_batch");
  if (!next) return std::unexpected(next.error());
  out.next_batch = std::move(*next);
  auto rooms = base::getObject(root, "rooms");
  if (!rooms) return std::unexpected(rooms.error());
  // next_batch is already stored, so an answer without rooms still advances the loop's position.
  if (!*rooms) return out;
  auto join = base::getObject(**rooms, "join");
  if (!join) return std::unexpected(join.error());
  if (*join) {
    for (const auto& [id, room] : (*join)->items()) {
      auto events = parseTimeline(room);
      if (!events) return std::unexpected(events.error());
      // Every room gets an entry, even one with an empty timeline, so Run's initial AddRoom pass
      // watches quiet rooms too; the std::map keeps rooms sorted by ID.
      out.join[id] = std::move(*events);
    }
  }
  auto invite = base::getObject(**rooms, "invite");
  if (!invite) return std::unexpected(invite.error());
  if (*invite) {
    // Only the invited room IDs are kept; each invitation's own body is never read.
    for (const auto& [id, room] : (*invite)->items()) out.invite.push_back(id);
  }
  return out;
}

// Works byte by byte, so each byte of a multi-byte UTF-8 sequence becomes its own %XX triple.
// Example "!a/b:x": "!", "a", "b", ":" and "x" stay, and "/" (0x2F) becomes "%2F" from hex[2] and
// hex[15].
std::string escapeRoomSegment(std::string_view roomID) {
  static const char* hex = "0123456789ABCDEF";
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : roomID) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low nibble, in uppercase; for example, byte 0xC3 gives "C" then
      // "3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- client ----------------------------------------------------------------------------------

matrixSyncClient::matrixSyncClient(std::string homeserver, std::string token,
                                   std::shared_ptr<const base::HttpClient> http)
    : homeserver_(std::move(homeserver)),
      token_(std::move(token)),
      http_(http ? std::move(http) : std::make_shared<const base::HttpClient>(kTimeout)) {}

Result<std::string> matrixSyncClient::doRequest(std::string_view method, const std::string& path,
                                                const Query& query,
                                                std::optional<std::string_view> body,
                                                std::stop_token stop) const {
  base::HttpRequest req;
  req.method = std::string(method);
  // Plain concatenation, so every path constant starts with "/" and homeserver_ must not end with
  // one.
  req.url = homeserver_ + path;
  if (!query.empty())
    req.url += "?" + base::encodeQuery({query.begin(), query.end()});
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(*body);
  }
  auto resp = http_->send(req, stop);
  if (!resp) return std::unexpected(resp.error());
  // Only a transport success reaches this check. The body is trimmed, so "  <html>bad
  // gateway</html>\n" reads "<html>bad gateway</html>" in the message.
  if (resp->status >= 300)
    return failf("Matrix {} {}: HTTP {}: {}", method, path, resp->status, base::trimSpace(resp->body));
  return std::move(resp->body);
}

Result<matrixSyncResponse> matrixSyncClient::sync(std::stop_token stop, const std::string& since) const {
  // The server may hold the request up to 8000 ms waiting for events; without since, the answer is
  // the initial snapshot Run treats as history.
  Query query{{"timeout", std::to_string(kLongPollMillis)}};
  if (!since.empty()) query["since"] = since;
  auto body = doRequest("GET", kSyncPath, query, std::nullopt, stop);
  if (!body) return std::unexpected(body.error());
  auto resp = parseSyncResponse(*body);
  // The prefix separates decode failures from HTTP failures in the loop's retry log line.
  if (!resp) return failWrap("parsing sync response", resp.error());
  return resp;
}

Status matrixSyncClient::joinRoom(const std::string& roomID, std::stop_token stop) const {
  // The "{}" body is what adds the JSON Content-Type header; escaping keeps a "/" in the room ID
  // from splitting the path.
  auto body = doRequest("POST", kJoinPath + escapeRoomSegment(roomID), {}, "{}", stop);
  if (!body) return std::unexpected(body.error());
  return {};
}

Result<std::string> matrixSyncClient::whoami(std::stop_token stop) const {
  auto body = doRequest("GET", kWhoamiPath, {}, std::nullopt, stop);
  if (!body) return std::unexpected(body.error());
  auto parsed = base::parseJSON(*body);
  if (!parsed) return std::unexpected(parsed.error());
  // A null body gives an empty user ID rather than an error, and Run would then keep mxid_ empty.
  if (!parsed->is_object()) {
    if (parsed->is_null()) return std::string();
    return fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into whoami response");
  }
  // getString's error for a wrong-typed user_id is returned unchanged, with no whoami prefix.
  return base::getString(*parsed, "user_id");
}

// ---- syncer ----------------------------------------------------------------------------------

matrixSyncer::matrixSyncer(std::shared_ptr<const matrixSyncClient> client, std::string mxid,
                           bool watchAll, MessageFn onMessage, LogFn logf,
                           std::chrono::nanoseconds retryDelay)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)),
      logf_(std::move(logf)),
      retryDelay_(retryDelay) {}

template <class... Args>
void matrixSyncer::log(fmt::format_string<Args...> format, Args&&... args) const {
  // Nothing is formatted when no log callback was given.
  if (logf_) logf_(fmt::format(format, std::forward<Args>(args)...));
}

void matrixSyncer::AddRoom(const std::string& roomID) {
  if (roomID.empty()) return;
  // The lock is exclusive because the Run thread reads the set through shouldProcess at the same
  // time.
  std::unique_lock lock(roomsMu_);
  rooms_.insert(roomID);
}

bool matrixSyncer::shouldProcess(const std::string& roomID) const {
  // watchAll_ is const, so it is read without taking the lock.
  if (watchAll_) return true;
  std::shared_lock lock(roomsMu_);
  return rooms_.contains(roomID);
}

void matrixSyncer::SetAllowedSenders(const std::vector<std::string>& senders) {
  // Replaces the whole set and takes no lock, which is why it must come before Run.
  allowedSenders_ = {senders.begin(), senders.end()};
}

bool matrixSyncer::senderAllowed(const std::string& sender) const {
  // Matching is exact, so "" is rejected once the list is non-empty.
  return allowedSenders_.empty() || allowedSenders_.contains(sender);
}

void matrixSyncer::acceptInvites(const std::vector<std::string>& rooms, bool pending,
                                 std::stop_token stop) {
  // Each invitation is tried on its own; a failed join is logged and skipped, and later
  // invitations still get their turn.
  for (const auto& room : rooms) {
    if (pending) log("matrix sync: accepting pending invite to {}", room);
    else log("matrix sync: accepting invite to {}", room);
    if (auto st = client_->joinRoom(room, stop); !st) {
      log("matrix sync: join {} failed: {}", room, st.error().message());
      continue;
    }
    // The room is watched only after a successful join, so a refused invitation never reaches
    // shouldProcess's set.
    AddRoom(room);
  }
}

// Checks run cheapest first: room, event type, own echo, sender list, then content decoding. Only
// the sender check logs. Rooms come in map order and events in timeline order.
void matrixSyncer::deliver(const matrixSyncResponse& resp) {
  for (const auto& [room, events] : resp.join) {
    if (!shouldProcess(room)) continue;
    for (const auto& ev : events) {
      if (ev.type != "m.room.message") continue;
      // Own echoes are skipped before the sender list, so the account's own messages never produce
      // a "dropping" line.
      if (ev.sender == mxid_) continue;
      if (!senderAllowed(ev.sender)) {
        log("matrix sync: dropping message from unlisted sender {}", ev.sender);
        continue;
      }
      auto content = decodeContent(ev.content);
      // Notices, images, empty bodies and non-object content all fall out here without a log line.
      if (!content || content->msgtype != "m.text" || content->body.empty()) continue;
      if (onMessage_) onMessage_(room, ev.sender, content->body);
    }
  }
}

// Each stop.stop_requested() check follows a call that may have been cut short. A cancelled
// request therefore returns success before its error is looked at.
Status matrixSyncer::Run(std::stop_token stop) {
  // A stop that cuts a request short is the normal way out, never a failure.
  if (mxid_.empty()) {
    auto me = client_->whoami(stop);
    // This is checked before the result, because a cancelled whoami also fails and would otherwise
    // end Run as a whoami error.
    if (stop.stop_requested()) return {};
    if (!me) return failWrap("whoami", me.error());
    mxid_ = std::move(*me);
  }
  log("matrix sync: running as {}", mxid_);

  auto initial = client_->sync(stop, "");
  if (stop.stop_requested()) return {};
  if (!initial) return failWrap("initial sync", initial.error());
  // The initial next_batch marks where history ends; the loop only ever asks for what came after
  // it.
  std::string since = initial->next_batch;
  if (!watchAll_) {
    // In watched-set mode, every room already joined becomes watched. With watchAll, shouldProcess
    // ignores the set.
    for (const auto& [room, events] : initial->join) AddRoom(room);
  }
  acceptInvites(initial->invite, true, stop);
  // The initial timelines are history from before we started: never delivered.
  log("matrix sync: initial sync complete, entering loop");

  // Used only for the interruptible pause; nothing notifies waitCv, so only the timeout or a stop
  // ends the wait.
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  while (!stop.stop_requested()) {
    auto resp = client_->sync(stop, since);
    if (stop.stop_requested()) return {};
    if (!resp) {
      log("matrix sync: sync error: {} — retrying in {}", resp.error().message(),
          base::formatDuration(retryDelay_));
      std::unique_lock lock(waitMu);
      // The predicate is always false, so wait_for returns false both on timeout and on stop;
      // stop_requested() tells the two apart.
      if (waitCv.wait_for(lock, stop, retryDelay_, [] { return false; }) || stop.stop_requested())
        return {};
      continue;
    }
    // since advances only on success, so a retry after a failure asks again from the same position
    // and no events are skipped.
    since = resp->next_batch;
    // Invitations are handled before delivery, so a room joined here is already watched when
    // deliver reads this same answer.
    acceptInvites(resp->invite, false, stop);
    deliver(*resp);
  }
  return {};
}

}  // namespace tolvo::matrix
