// A Matrix homeserver for tests, in process on 127.0.0.1: the three calls the sync loop makes
// (sync with long polls honouring `timeout` and `since`, join, whoami) for one account, with
// rooms, timelines and invitations a test fills in while the loop runs. Every request is
// recorded; answers can be forced to fail or to hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/json.h"
#include "fakes/recording_server.h"

namespace tolvo::testing {

class FakeHomeserver {
 public:
  static constexpr const char* kSyncPath = "/_matrix/client/v3/sync";
  static constexpr const char* kJoinPath = "/_matrix/client/v3/join/";
  static constexpr const char* kWhoamiPath = "/_matrix/client/v3/account/whoami";

  // Accepts only "Authorization: Bearer <token>" (401 M_UNKNOWN_TOKEN otherwise); whoami answers
  // `userID`.
  FakeHomeserver(std::string token, std::string userID);
  ~FakeHomeserver();
  FakeHomeserver(const FakeHomeserver&) = delete;
  FakeHomeserver& operator=(const FakeHomeserver&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  const std::string& userID() const { return userID_; }

  // The account is a member of the room: it shows in every initial sync's rooms.join.
  void addJoinedRoom(const std::string& roomID);
  // Appends to the room's timeline and wakes waiting syncs. The account sees a room's events once
  // it is a member (the events of other rooms stay invisible until then).
  void postEvent(const std::string& roomID, base::Json event);
  void postMessage(const std::string& roomID, const std::string& sender, const std::string& body,
                   const std::string& msgtype = "m.text");
  // A pending invitation, listed under rooms.invite until the account joins through
  // POST /join/<room ID>, which succeeds only for invited or joined rooms (404 otherwise).
  void invite(const std::string& roomID);

  // Answers requests to `path` (as decoded, without query) with this status and body: the next
  // `count` of them, or all of them with count < 0, until clearFailures().
  void failRequests(const std::string& path, int status, std::string body, int count = -1);
  void clearFailures();
  // While held, sync requests with a `since` never answer (until released or the server stops).
  void holdSyncs(bool hold);

  std::set<std::string> joinedRooms() const;
  std::vector<RecordedRequest> requests() const;
  // Requests to this decoded path so far.
  size_t count(const std::string& path) const;
  // Waits until `done` holds for the recorded requests; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least n requests went to `path`.
  bool waitForCount(const std::string& path, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Item {
    bool invite = false;
    std::string room;
    base::Json event;
  };
  struct Failure {
    int status;
    std::string body;
    int left;
  };

  void record(const httplib::Request& req);
  bool authorized(const httplib::Request& req, httplib::Response& res);
  bool forcedFailure(const std::string& path, httplib::Response& res);
  void handleSync(const httplib::Request& req, httplib::Response& res);
  void handleJoin(const std::string& roomID, const httplib::Request& req, httplib::Response& res);
  void addJoinRoute(const std::string& roomID);
  std::string syncBody(size_t since, bool initial) const;  // under mu_

  const std::string token_;
  const std::string userID_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<Item> stream_;  // next_batch "s<N>": the first N items were seen
  std::set<std::string> joined_;
  std::set<std::string> invited_;
  std::set<std::string> joinRoutes_;
  std::map<std::string, Failure> failures_;
  bool hold_ = false;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<base::HttpServer> server_;  // last: its threads use the members above
  int port_ = 0;
};

}  // namespace tolvo::testing
