/*
 * Talks to a Matrix homeserver's client-server API to send a text message, read a room's recent
 * messages, list joined rooms and look up a room's name. The first three go through call, which
 * uses a fresh HTTP client with a 15-second timeout and turns any status of 300 or more into an
 * error. They then parse the JSON answer and write plain lines to the given stream. matrixRoomName
 * uses its own 10-second client and swallows every failure, so a room list never fails over a
 * name.
 */
#include "matrix/messaging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace tolvo::matrix {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 15s;
constexpr auto kRoomNameTimeout = 10s;

// The homeserver loses its trailing slashes, and the room ID is escaped as a single path segment
// before it is joined.
std::string roomURL(std::string_view homeserver, std::string_view roomID) {
  return fmt::format("{}/_matrix/client/v3/rooms/{}", trimHomeserver(homeserver),
                     base::pathEscape(roomID));
}

base::HttpHeaders bearer(std::string_view token) {
  return {{"Authorization", fmt::format("Bearer {}", token)}};
}

// One request on a client of its own, judged the way every reported request is: a transport
// failure as it is, a status of 300 or more with the server's text.
Result<std::string> call(base::HttpRequest request) {
  const base::HttpClient client(kRequestTimeout);
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 300) {
    // A 403 answer, for example, becomes "Matrix returned HTTP 403: " followed by the trimmed
    // body. Every status below 300 counts as success.
    return failf("Matrix returned HTTP {}: {}", response->status, base::trimSpace(response->body));
  }
  return std::move(response->body);
}

Result<base::Json> parseResponse(std::string_view body) {
  auto json = base::parseJSON(body);
  if (!json) return failWrap("parsing response", json.error());
  return json;
}

struct RoomEvent {
  std::string sender;
  std::string type;
  std::int64_t originServerTs = 0;
  // Points into the parsed answer, so an event must not outlive the JSON it was decoded from.
  const base::Json* content = nullptr;  // nullptr when the key is absent
};

// The events of a messages answer, as the server ordered them (newest first for dir=b). A field
// of the wrong type fails the whole answer, as a strict decoder would.
Result<std::vector<RoomEvent>> decodeChunk(const base::Json& answer) {
  auto chunk = base::getArray(answer, "chunk");
  if (!chunk) return std::unexpected(chunk.error());
  std::vector<RoomEvent> events;
  // A null array from getArray gives an empty list rather than an error.
  if (*chunk == nullptr) return events;
  for (const base::Json& item : **chunk) {
    RoomEvent event;
    auto sender = base::getString(item, "sender");
    if (!sender) return std::unexpected(sender.error());
    auto type = base::getString(item, "type");
    if (!type) return std::unexpected(type.error());
    auto ts = base::getInt64(item, "origin_server_ts");
    if (!ts) return std::unexpected(ts.error());
    event.sender = std::move(*sender);
    event.type = std::move(*type);
    event.originServerTs = *ts;
    // content is looked up only on objects; an absent key leaves the pointer null.
    if (item.is_object()) {
      if (auto it = item.find("content"); it != item.end()) event.content = &*it;
    }
    events.push_back(std::move(event));
  }
  return events;
}

// The body of a message's content; nullopt when the content is not a message-content record
// (such events are skipped). A null content is an empty record.
std::optional<std::string> messageBody(const base::Json* content) {
  if (content == nullptr) return std::nullopt;
  // So an event with null content prints with an empty body.
  if (content->is_null()) return std::string();
  if (!content->is_object()) return std::nullopt;
  auto body = base::getString(*content, "body");
  // A content record without a string body is skipped.
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

std::string trimHomeserver(std::string_view homeserver) {
  while (homeserver.ends_with('/')) homeserver.remove_suffix(1);
  return std::string(homeserver);
}

std::string newTransactionID() {
  // A coarse clock can give the same reading twice; the message would then be taken for a
  // retry of the first one and dropped by the server.
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t previous = last.load();
  std::int64_t next;
  do {
    // Each ID is above the last one handed out: with the last at 1000 and the clock reading 1000,
    // the next is 1001. compare_exchange_weak reloads previous after a failed swap, so concurrent
    // callers never get the same value.
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return std::to_string(next);
}

std::string formatEventTime(std::int64_t originServerTs) {
  // Milliseconds are split into seconds and nanoseconds: 1700000000123 gives 1700000000 s and
  // 123000000 ns.
  const auto t = base::Time::fromUnix(originServerTs / 1000,
                                      static_cast<std::int32_t>((originServerTs % 1000) * 1'000'000));
  return base::formatTime(t, "%H:%M:%S");
}

Status matrixSendMessage(std::ostream& out, std::string_view homeserver, std::string_view token,
                         std::string_view roomID, std::string_view text) {
  base::OrderedJson body;
  // OrderedJson keeps keys in insertion order, so msgtype is written before body.
  body["msgtype"] = "m.text";
  body["body"] = std::string(text);
  // A PUT with a transaction ID in the path, the form Matrix uses to recognise a repeated send.
  base::HttpRequest request{
      .method = "PUT",
      .url = fmt::format("{}/send/m.room.message/{}", roomURL(homeserver, roomID), newTransactionID()),
      .headers = bearer(token),
      .body = base::toJSON(body),
  };
  request.headers.emplace_back("Content-Type", "application/json");
  auto answer = call(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  auto json = parseResponse(*answer);
  if (!json) return std::unexpected(json.error());
  auto eventID = base::getString(*json, "event_id");
  // A missing or non-string event_id gets the same "parsing response" wrapping as bad JSON.
  if (!eventID) return failWrap("parsing response", eventID.error());
  out << *eventID << '\n';
  return {};
}

Status matrixGetMessages(std::ostream& out, std::string_view homeserver, std::string_view token,
                         std::string_view roomID, std::int64_t limit) {
  // dir=b asks for the newest events first, up to limit of them.
  const std::string query = base::encodeQuery({{"dir", "b"}, {"limit", std::to_string(limit)}});
  auto answer = call({.method = "GET",
                      .url = fmt::format("{}/messages?{}", roomURL(homeserver, roomID), query),
                      .headers = bearer(token)});
  if (!answer) return std::unexpected(answer.error());
  auto json = parseResponse(*answer);
  if (!json) return std::unexpected(json.error());
  auto events = decodeChunk(*json);
  if (!events) return failWrap("parsing response", events.error());
  // Reversed so that lines print oldest first.
  std::reverse(events->begin(), events->end());

  std::string text;
  for (const RoomEvent& event : *events) {
    // Only m.room.message events are printed; membership and state events are dropped here.
    if (event.type != "m.room.message") continue;
    auto body = messageBody(event.content);
    if (!body) continue;
    text += fmt::format("[{}] {}: {}\n", formatEventTime(event.originServerTs), event.sender, *body);
  }
  out << text;
  return {};
}

Status matrixListRoomsTo(std::ostream& out, std::string_view homeserver, std::string_view token) {
  auto answer = call({.method = "GET",
                      .url = trimHomeserver(homeserver) + "/_matrix/client/v3/joined_rooms",
                      .headers = bearer(token)});
  if (!answer) return std::unexpected(answer.error());
  auto json = parseResponse(*answer);
  if (!json) return std::unexpected(json.error());
  auto rooms = base::getStringList(*json, "joined_rooms");
  if (!rooms) return failWrap("parsing response", rooms.error());
  for (const std::string& room : *rooms) {
    // One more request per room, made one after another; a failure here only drops the name.
    const std::string name = matrixRoomName(homeserver, token, room);
    if (name.empty()) {
      out << room << '\n';
    } else {
      out << fmt::format("{}  {}\n", room, name);
    }
  }
  return {};
}

std::string matrixRoomName(std::string_view homeserver, std::string_view token,
                           std::string_view roomID) {
  const base::HttpClient client(kRoomNameTimeout);
  // The trailing "/" is the empty state key of m.room.name.
  auto response = client.send({.method = "GET",
                               .url = roomURL(homeserver, roomID) + "/state/m.room.name/",
                               .headers = bearer(token)});
  // Any transport error, or any status other than 200, yields "", and the room is listed without a
  // name.
  if (!response || response->status != 200) return "";
  auto json = base::parseJSON(response->body);
  if (!json) return "";
  auto name = base::getString(*json, "name");
  return name ? *name : "";
}

}  // namespace tolvo::matrix
