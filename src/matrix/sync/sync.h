// The Matrix loop both services run: a minimal client for the three client-server calls they need
// (sync, join, whoami) and a long-poll syncer that accepts invitations, skips history, filters by
// room and sender, and hands each new plain-text message to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace tolvo::matrix {

// One timeline event; `content` is kept raw and only decoded for the events that get that far.
struct matrixRoomEvent {
  std::string type;
  std::string sender;
  base::Json content;
};

// The parts of a sync answer the loop reads.
struct matrixSyncResponse {
  std::string next_batch;
  std::map<std::string, std::vector<matrixRoomEvent>> join;  // room ID -> timeline.events
  std::vector<std::string> invite;                           // invited room IDs
};

// Decodes a sync answer. Never throws: text that is not JSON, or a field of the wrong type, is an
// error value. Absent or null parts read as empty.
Result<matrixSyncResponse> parseSyncResponse(std::string_view body);

// A room ID as one path segment: RFC 3986 pchar stays ("!", ":", "@" and the other sub-delims),
// everything else, "/" included, becomes %XX.
std::string escapeRoomSegment(std::string_view roomID);

class matrixSyncClient {
 public:
  static constexpr std::chrono::seconds kTimeout{30};
  static constexpr int kLongPollMillis = 8000;

  // `homeserver` without a trailing "/" (callers strip it). A null `http` gets a client with the
  // usual 30-second limit.
  matrixSyncClient(std::string homeserver, std::string token,
                   std::shared_ptr<const base::HttpClient> http = nullptr);

  using Query = std::map<std::string, std::string>;  // sorted keys, as the URL wants them

  // The one request routine: homeserver + path (+ "?" + form-encoded query), bearer token, and
  // Content-Type: application/json when there is a body. A transport failure comes back as it is;
  // a status from 300 up reads "Matrix <method> <path>: HTTP <status>: <trimmed body>".
  // `stop` cancels a request in flight (the loop's own shutdown); it is the only cancellation.
  Result<std::string> doRequest(std::string_view method, const std::string& path, const Query& query,
                                std::optional<std::string_view> body, std::stop_token stop = {}) const;

  // GET /sync with timeout=8000 and, when `since` is not empty, since.
  Result<matrixSyncResponse> sync(std::stop_token stop, const std::string& since) const;
  // POST /join/<room> with {}; only the status counts.
  Status joinRoom(const std::string& roomID, std::stop_token stop = {}) const;
  // The account's own user ID.
  Result<std::string> whoami(std::stop_token stop = {}) const;

  const std::string& homeserver() const { return homeserver_; }

 private:
  std::string homeserver_;
  std::string token_;
  std::shared_ptr<const base::HttpClient> http_;
};

class matrixSyncer {
 public:
  using MessageFn =
      std::function<void(const std::string& roomID, const std::string& sender, const std::string& body)>;
  // One finished log line, without a trailing newline.
  using LogFn = std::function<void(std::string_view line)>;

  static constexpr std::chrono::seconds kRetryDelay{5};

  // `mxid` empty: Run asks the server. `watchAll`: every joined room counts (the dispatcher);
  // otherwise only the watched set (the listener). `retryDelay` is the pause after a failed sync.
  matrixSyncer(std::shared_ptr<const matrixSyncClient> client, std::string mxid, bool watchAll,
               MessageFn onMessage, LogFn logf,
               std::chrono::nanoseconds retryDelay = kRetryDelay);

  // Watches one more room; "" is ignored. Safe from any thread while Run runs.
  void AddRoom(const std::string& roomID);
  bool shouldProcess(const std::string& roomID) const;

  // Set before Run: an empty list lets everyone through.
  void SetAllowedSenders(const std::vector<std::string>& senders);
  bool senderAllowed(const std::string& sender) const;

  // Identity lookup and initial sync (their failures end Run), then the long-poll loop until
  // `stop` is requested, which ends Run with success, also in the middle of a request or of the
  // pause after a failure.
  Status Run(std::stop_token stop);

 private:
  // Joins each invited room and watches it; `pending` picks the start-up wording of the log line.
  void acceptInvites(const std::vector<std::string>& rooms, bool pending, std::stop_token stop);
  void deliver(const matrixSyncResponse& resp);
  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) const;

  std::shared_ptr<const matrixSyncClient> client_;
  std::string mxid_;
  const bool watchAll_;
  MessageFn onMessage_;
  LogFn logf_;
  const std::chrono::nanoseconds retryDelay_;

  mutable std::shared_mutex roomsMu_;
  std::set<std::string> rooms_;
  std::set<std::string> allowedSenders_;
};

}  // namespace tolvo::matrix
