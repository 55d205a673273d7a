/*
 * Tests the sync decoder, the room-ID escaper, the client's requests and the syncer loop against
 * an in-process FakeHomeserver that records every request. SyncLoop runs a matrixSyncer on a
 * jthread and records deliveries, log lines with their times, and Run's result under one mutex.
 * Each record notifies a condition variable, so tests wait with bounded timeouts instead of
 * sleeping. Client tests compare exact targets, headers and error texts. Loop tests cover
 * filtering, watched rooms, invitations, start-up failures, retries and cancellation.
 */
#include "matrix/sync/sync.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_homeserver.h"

namespace tolvo::matrix {
namespace {

using namespace std::chrono_literals;
using testing::FakeHomeserver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kToken = "syt_secret";
// The fake answers whoami with this ID, and messages posted under it count as the loop's own
// echoes.
constexpr const char* kMe = "@tolvo-slot-1:kobu.dev";
const std::string kSyncPath = FakeHomeserver::kSyncPath;

struct Message {
  std::string room, sender, body;
  // A defaulted == lets ElementsAre and EXPECT_EQ compare whole deliveries; the operator<< below
  // prints them when a match fails.
  bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << m.room << " " << m.sender << " " << m.body;
}

// A syncer running against a fake homeserver on its own thread, with what it delivered and
// logged at hand.
class SyncLoop {
 public:
  // Tests set only the fields they change, with designated initializers; the defaults give a plain
  // run against the fake.
  struct Setup {
    std::string mxid;  // empty: asked with whoami
    bool watchAll = false;
    std::vector<std::string> allowed;
    std::chrono::nanoseconds retryDelay = matrixSyncer::kRetryDelay;
    std::shared_ptr<const base::HttpClient> http;  // null: the usual 30-second client
    std::string token = kToken;
    std::string homeserver;  // empty: the fake's
  };

  explicit SyncLoop(FakeHomeserver& hs) : hs_(hs) {}
  ~SyncLoop() { stop(); }

  matrixSyncer& start() { return start(Setup()); }
  // Allowed senders are set before the thread starts, since SetAllowedSenders takes no lock.
  matrixSyncer& start(Setup setup) {
    auto client = std::make_shared<matrixSyncClient>(
        setup.homeserver.empty() ? hs_.url() : setup.homeserver, setup.token, setup.http);
    syncer_ = std::make_unique<matrixSyncer>(
        client, setup.mxid, setup.watchAll,
        [this](const std::string& room, const std::string& sender, const std::string& body) {
          // The callbacks run on the loop thread, so each record is taken under mu_ and wakes
          // every waiter.
          std::lock_guard lock(mu_);
          messages_.push_back({room, sender, body});
          cv_.notify_all();
        },
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          logs_.emplace_back(line);
          // logTimes_ runs parallel to logs_; both are appended under the same lock, so index i
          // pairs a line with its time.
          logTimes_.push_back(std::chrono::steady_clock::now());
          cv_.notify_all();
        },
        setup.retryDelay);
    syncer_->SetAllowedSenders(setup.allowed);
    // The jthread hands its stop_token to Run, so request_stop in stop() is the cancellation the
    // syncer sees.
    thread_ = std::jthread([this](std::stop_token stop) {
      auto st = syncer_->Run(stop);
      std::lock_guard lock(mu_);
      // result_ is set only once Run has returned, which is what waitForEnd and stop() wait for.
      result_ = st;
      cv_.notify_all();
    });
    return *syncer_;
  }

  // Waits for the loop to be past its initial sync.
  bool ready() { return waitForLog("matrix sync: initial sync complete, entering loop"); }

  bool waitForMessages(size_t n) {
    std::unique_lock lock(mu_);
    // Returns false after 20 s instead of hanging, so a missing delivery fails its ASSERT.
    return cv_.wait_for(lock, 20s, [&] { return messages_.size() >= n; });
  }
  bool waitForLog(const std::string& line, size_t times = 1) {
    std::unique_lock lock(mu_);
    // Counts exact matches, so times = 3 needs three identical lines.
    return cv_.wait_for(lock, 20s, [&] { return size_t(std::count(logs_.begin(), logs_.end(), line)) >= times; });
  }
  bool waitForLogPrefix(const std::string& prefix, size_t times) {
    std::unique_lock lock(mu_);
    // The longer 30 s window leaves room for two failed syncs 5 s apart.
    return cv_.wait_for(lock, 30s, [&] { return countPrefix(prefix) >= times; });
  }
  // Waits for Run to return by itself.
  std::optional<Status> waitForEnd(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    // After a timeout, result_ is still nullopt, which callers read as "did not end".
    cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
    return result_;
  }
  // Cancels Run and returns its result once it ended (nullopt if it did not within 20 s).
  std::optional<Status> stop() {
    // A thread that was never started or was already joined is not joinable; the stored result is
    // returned as it is.
    if (!thread_.joinable()) return result_;
    thread_.request_stop();
    auto r = waitForEnd();
    // The thread is joined only after Run ended, so a stuck loop makes stop() return nullopt
    // instead of blocking here.
    if (r) thread_.join();
    return r;
  }

  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Times of the lines starting with prefix, in the order they were logged.
  std::vector<std::chrono::steady_clock::time_point> logTimes(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t i = 0; i < logs_.size(); ++i)
      if (logs_[i].starts_with(prefix)) out.push_back(logTimes_[i]);
    return out;
  }

 private:
  size_t countPrefix(const std::string& prefix) const {
    return std::count_if(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  FakeHomeserver& hs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::vector<std::string> logs_;
  std::vector<std::chrono::steady_clock::time_point> logTimes_;
  std::optional<Status> result_;
  std::unique_ptr<matrixSyncer> syncer_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// ---- decoding ------------------------------------------------------------------------------

TEST(ParseSyncResponse, ReadsTheFieldsTheLoopUses) {
  // Keys the loop never reads (account_data, leave, limited) sit beside the ones it does. A
  // non-object content of 5 must survive as it is.
  auto r = parseSyncResponse(R"({
    "next_batch": "s72_1",
    "account_data": {"events": []},
    "rooms": {
      "join": {
        "!a:kobu.dev": {"timeline": {"events": [
          {"type": "m.room.message", "sender": "@bob:kobu.dev", "content": {"msgtype": "m.text", "body": "hi"}},
          {"type": "m.room.member", "sender": "@bob:kobu.dev", "content": 5}
        ], "limited": false}},
        "!b:kobu.dev": {},
        "!c:kobu.dev": null
      },
      "invite": {"!inv:kobu.dev": {"invite_state": {"events": []}}},
      "leave": {}
    }
  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->next_batch, "s72_1");
  // Three entries: the room with {} and the null room each get an empty timeline.
  ASSERT_EQ(r->join.size(), 3u);
  const auto& a = r->join.at("!a:kobu.dev");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].type, "m.room.message");
  EXPECT_EQ(a[0].sender, "@bob:kobu.dev");
  EXPECT_EQ(a[0].content["body"], "hi");
  EXPECT_EQ(a[1].content, 5);  // raw: decoded only when a message gets that far
  EXPECT_THAT(r->join.at("!b:kobu.dev"), IsEmpty());
  EXPECT_THAT(r->invite, ElementsAre("!inv:kobu.dev"));

  // Four shapes, from no rooms at all to null join and invite, all decode to an empty response
  // with an empty next_batch.
  for (const char* empty : {"{}", "null", R"({"rooms":null})", R"({"rooms":{"join":null,"invite":null}})"}) {
    auto e = parseSyncResponse(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(e->next_batch, "");
    EXPECT_TRUE(e->join.empty() && e->invite.empty()) << empty;
  }
}

TEST(ParseSyncResponse, BadInputIsAnErrorNeverAThrow) {
  // Each case fails a different step: non-JSON, truncation, wrong top-level type, wrong-typed
  // next_batch, rooms, join, room, timeline, events, event, type, sender or invite, and text after
  // the closing brace.
  const char* bad[] = {
      "",
      "<html>502 Bad Gateway</html>",
      "{\"next_batch\":",
      "[1,2]",
      "\"text\"",
      R"({"next_batch": 5})",
      R"({"rooms": []})",
      R"({"rooms": {"join": "x"}})",
      R"({"rooms": {"join": {"!a": 1}}})",
      R"({"rooms": {"join": {"!a": {"timeline": []}}}})",
      R"({"rooms": {"join": {"!a": {"timeline": {"events": {}}}}}})",
      R"({"rooms": {"join": {"!a": {"timeline": {"events": [1]}}}}})",
      R"({"rooms": {"join": {"!a": {"timeline": {"events": [{"type": 1}]}}}}})",
      R"({"rooms": {"join": {"!a": {"timeline": {"events": [{"sender": []}]}}}}})",
      R"({"rooms": {"invite": [1]}})",
      "{\"next_batch\":\"\xff\xfe\"}x",
  };
  for (const char* text : bad) {
    Result<matrixSyncResponse> r;
    // The assignment sits inside EXPECT_NO_THROW, so a throw fails that one case instead of ending
    // the test.
    EXPECT_NO_THROW(r = parseSyncResponse(text)) << text;
    EXPECT_FALSE(r) << text;
  }
  // Invalid UTF-8 inside strings still decodes (as U+FFFD): the loop must not choke on it.
  EXPECT_TRUE(parseSyncResponse("{\"next_batch\":\"s\xff\"}"));
}

TEST(EscapeRoomSegment, OnlyWhatAPathSegmentCannotHold) {
  EXPECT_EQ(escapeRoomSegment("!abc:kobu.dev"), "!abc:kobu.dev");
  EXPECT_EQ(escapeRoomSegment("!a/b:kobu.dev"), "!a%2Fb:kobu.dev");
  // "#", " ", "?" and "%" become %23, %20, %3F and %25.
  EXPECT_EQ(escapeRoomSegment("#room name?x#y%"), "%23room%20name%3Fx%23y%25");
  // All of these are kept characters, so the string comes back unchanged.
  EXPECT_EQ(escapeRoomSegment("@u+x=1&$'()*,;~"), "@u+x=1&$'()*,;~");
  // Each byte of a multi-byte sequence is escaped on its own.
  EXPECT_EQ(escapeRoomSegment("\xc3\xa9"), "%C3%A9");
}

// ---- the client's requests ---------------------------------------------------------------

TEST(MatrixSyncClient, RequestsCarryTheTokenTheQueryAndTheEscapedRoom) {
  FakeHomeserver hs(kToken, kMe);
  // A "/" in the room ID checks that the join path is escaped into one segment.
  hs.invite("!odd/room:kobu.dev");
  matrixSyncClient client(hs.url(), kToken);

  auto me = client.whoami();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(*me, kMe);
  auto first = client.sync({}, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(first->invite, ElementsAre("!odd/room:kobu.dev"));
  ASSERT_TRUE(client.joinRoom("!odd/room:kobu.dev"));
  hs.postMessage("!odd/room:kobu.dev", "@bob:kobu.dev", "hi");
  auto next = client.sync({}, first->next_batch);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->join.count("!odd/room:kobu.dev"), 1u);
  EXPECT_EQ(next->join.at("!odd/room:kobu.dev").at(0).content["body"], "hi");

  auto reqs = hs.requests();
  // Exactly four requests: no hidden retries or extra calls.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/_matrix/client/v3/account/whoami");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/_matrix/client/v3/sync?timeout=8000");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].target, "/_matrix/client/v3/join/!odd%2Froom:kobu.dev");
  EXPECT_EQ(reqs[2].body, "{}");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
  // since comes before timeout because Query is a sorted map.
  EXPECT_EQ(reqs[3].target, "/_matrix/client/v3/sync?since=" + first->next_batch + "&timeout=8000");
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  // Only the join carries a body, so the three GETs have no Content-Type.
  for (size_t i : {0, 1, 3}) EXPECT_EQ(reqs[i].header("Content-Type"), "") << i;
  EXPECT_EQ(hs.joinedRooms(), std::set<std::string>{"!odd/room:kobu.dev"});
}

TEST(MatrixSyncClient, FailuresReadAsTheyShould) {
  FakeHomeserver hs(kToken, kMe);
  matrixSyncClient client(hs.url(), kToken);

  // The padded body shows the trimming in the error message.
  hs.failRequests(kSyncPath, 502, "  <html>bad gateway</html>\n");
  auto s = client.sync({}, "s1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Matrix GET /_matrix/client/v3/sync: HTTP 502: <html>bad gateway</html>");

  // A 200 status passes doRequest, so the error comes from the parser with its prefix.
  hs.failRequests(kSyncPath, 200, "not json");
  s = client.sync({}, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "parsing sync response: invalid character 'o' in literal null (expecting 'u')");

  // The fake has no join route for a room that was never invited or joined, hence the 404.
  auto j = client.joinRoom("!nowhere:kobu.dev");  // neither invited nor joined: no such route
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "Matrix POST /_matrix/client/v3/join/!nowhere:kobu.dev: HTTP 404: 404 page not found");

  // A 200 with a wrong-typed user_id: getString's error comes back without any prefix.
  hs.failRequests(FakeHomeserver::kWhoamiPath, 200, R"({"user_id": 7})");
  auto w = client.whoami();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "json: cannot unmarshal number into field user_id of type string");

  // The fake refuses any other token with 401 and the body below.
  matrixSyncClient wrongToken(hs.url(), "nope");
  w = wrongToken.whoami();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
            R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})");
}

// ---- the loop ------------------------------------------------------------------------------

TEST(MatrixSyncer, DeliversOnlyNewTextMessagesFromOthers) {
  FakeHomeserver hs(kToken, kMe);
  hs.addJoinedRoom("!a:kobu.dev");
  // Posted before start, so it arrives in the initial sync's timeline, which Run never delivers.
  hs.postMessage("!a:kobu.dev", "@bob:kobu.dev", "old news");  // history: never delivered
  SyncLoop loop(hs);
  loop.start();
  ASSERT_TRUE(loop.ready());

  // Each of the next seven events is dropped by a different filter: own echo, notice, empty body,
  // image, string content, non-message type and numeric body.
  hs.postMessage("!a:kobu.dev", kMe, "my own echo");
  hs.postMessage("!a:kobu.dev", "@bob:kobu.dev", "a notice", "m.notice");
  hs.postMessage("!a:kobu.dev", "@bob:kobu.dev", "", "m.text");
  hs.postMessage("!a:kobu.dev", "@bob:kobu.dev", "a picture", "m.image");
  hs.postEvent("!a:kobu.dev", {{"type", "m.room.message"}, {"sender", "@bob:kobu.dev"}, {"content", "text"}});
  hs.postEvent("!a:kobu.dev", {{"type", "m.reaction"}, {"sender", "@bob:kobu.dev"},
                               {"content", {{"msgtype", "m.text"}, {"body", "not a message"}}}});
  hs.postEvent("!a:kobu.dev", {{"type", "m.room.message"}, {"sender", "@bob:kobu.dev"},
                               {"content", {{"msgtype", "m.text"}, {"body", 12}}}});
  // A multi-line body is delivered unchanged.
  hs.postMessage("!a:kobu.dev", "@bob:kobu.dev", "first\nsecond line");
  hs.postMessage("!a:kobu.dev", "@carol:kobu.dev", "!claude go");
  // Waiting for both deliveries proves the whole batch was processed before the next post.
  ASSERT_TRUE(loop.waitForMessages(2));
  // A later round brings only what is new: the position is kept from answer to answer.
  hs.postMessage("!a:kobu.dev", "@bob:kobu.dev", "end");
  ASSERT_TRUE(loop.waitForMessages(3));
  // value_or turns a stop that timed out into a failed assertion.
  ASSERT_TRUE(loop.stop().value_or(fail("still running")));

  EXPECT_THAT(loop.messages(), ElementsAre(Message{"!a:kobu.dev", "@bob:kobu.dev", "first\nsecond line"},
                                           Message{"!a:kobu.dev", "@carol:kobu.dev", "!claude go"},
                                           Message{"!a:kobu.dev", "@bob:kobu.dev", "end"}));
  auto logs = loop.logs();
  EXPECT_EQ(logs.at(0), std::string("matrix sync: running as ") + kMe);
  EXPECT_EQ(logs.at(1), "matrix sync: initial sync complete, entering loop");
  // Only the sender-list filter logs, and no list is set here, so exactly two lines.
  EXPECT_EQ(logs.size(), 2u);  // ignored messages leave no line
  // The empty mxid triggered exactly one whoami.
  EXPECT_EQ(hs.count(FakeHomeserver::kWhoamiPath), 1u);
}

TEST(MatrixSyncer, UnlistedSendersAreDroppedWithALine) {
  FakeHomeserver hs(kToken, kMe);
  hs.addJoinedRoom("!a:kobu.dev");
  SyncLoop loop(hs);
  // A preset identity: no whoami.
  loop.start({.mxid = kMe, .allowed = {"@alice:kobu.dev"}});
  ASSERT_TRUE(loop.ready());
  // Posted first, so it is dropped with a line while the listed sender behind it is still
  // delivered.
  hs.postMessage("!a:kobu.dev", "@mallory:kobu.dev", "!claude rm -rf");
  hs.postMessage("!a:kobu.dev", "@alice:kobu.dev", "hello");
  ASSERT_TRUE(loop.waitForMessages(1));
  ASSERT_TRUE(loop.stop().value_or(fail("still running")));
  EXPECT_THAT(loop.messages(), ElementsAre(Message{"!a:kobu.dev", "@alice:kobu.dev", "hello"}));
  EXPECT_THAT(loop.logs(), ::testing::Contains("matrix sync: dropping message from unlisted sender @mallory:kobu.dev"));
  // A preset identity sends no whoami at all.
  EXPECT_EQ(hs.count(FakeHomeserver::kWhoamiPath), 0u);

  // Never run, with null callbacks, so senderAllowed can be checked directly.
  matrixSyncer open(std::make_shared<matrixSyncClient>("http://x", "t"), kMe, false, {}, {});
  EXPECT_TRUE(open.senderAllowed("@anyone:x"));
  open.SetAllowedSenders({"@a:x", "@b:x"});
  EXPECT_TRUE(open.senderAllowed("@b:x"));
  EXPECT_FALSE(open.senderAllowed("@c:x"));
  // Once the list is non-empty, an empty sender is rejected too.
  EXPECT_FALSE(open.senderAllowed(""));
}

TEST(MatrixSyncer, WatchedRoomsInitialAddedAndAll) {
  // Both modes run the same scenario; only the expectations branch on watchAll.
  for (bool watchAll : {false, true}) {
    SCOPED_TRACE(watchAll ? "watch all" : "watched set");
    FakeHomeserver hs(kToken, kMe);
    hs.addJoinedRoom("!initial:kobu.dev");
    SyncLoop loop(hs);
    matrixSyncer& syncer = loop.start({.watchAll = watchAll});
    ASSERT_TRUE(loop.ready());
    // The initial room is watched in both modes: by the initial AddRoom pass, or by watchAll.
    EXPECT_TRUE(syncer.shouldProcess("!initial:kobu.dev"));
    EXPECT_EQ(syncer.shouldProcess("!later:kobu.dev"), watchAll);

    // Joined behind the loop's back: neither in the initial list, nor invited, nor added.
    hs.addJoinedRoom("!later:kobu.dev");
    // The second sync request is the loop's first long poll after the initial sync.
    ASSERT_TRUE(hs.waitForCount(kSyncPath, 2));  // the loop's first long poll is waiting
    const size_t syncs = hs.count(kSyncPath);
    hs.postMessage("!later:kobu.dev", "@bob:kobu.dev", "unseen unless watching all");
    // The next request shows the answer holding that message was handled before AddRoom below.
    ASSERT_TRUE(hs.waitForCount(kSyncPath, syncs + 1));
    hs.postMessage("!initial:kobu.dev", "@bob:kobu.dev", "one");
    // With watchAll, the message from the unwatched room arrives too.
    ASSERT_TRUE(loop.waitForMessages(watchAll ? 2 : 1));
    syncer.AddRoom("");  // ignored
    syncer.AddRoom("!later:kobu.dev");  // from this thread while Run runs
    EXPECT_TRUE(syncer.shouldProcess("!later:kobu.dev"));
    hs.postMessage("!later:kobu.dev", "@bob:kobu.dev", "two");
    ASSERT_TRUE(loop.waitForMessages(watchAll ? 3 : 2));
    ASSERT_TRUE(loop.stop().value_or(fail("still running")));

    std::vector<Message> want;
    if (watchAll) want.push_back({"!later:kobu.dev", "@bob:kobu.dev", "unseen unless watching all"});
    want.push_back({"!initial:kobu.dev", "@bob:kobu.dev", "one"});
    want.push_back({"!later:kobu.dev", "@bob:kobu.dev", "two"});
    EXPECT_EQ(loop.messages(), want);
    // AddRoom refused "", so only watchAll answers true for it.
    EXPECT_EQ(syncer.shouldProcess(""), watchAll);
  }
}

TEST(MatrixSyncer, InvitationsAreJoinedAndWatched) {
  FakeHomeserver hs(kToken, kMe);
  // Invited before start, so it is a pending invitation accepted during start-up.
  hs.invite("!pending/1:kobu.dev");
  SyncLoop loop(hs);
  matrixSyncer& syncer = loop.start();
  ASSERT_TRUE(loop.ready());
  // Already watched at ready(), because start-up invitations are handled before the loop's entry
  // line.
  EXPECT_TRUE(syncer.shouldProcess("!pending/1:kobu.dev"));

  // One invitation whose join fails stays unwatched; the next one goes through.
  hs.failRequests(std::string(FakeHomeserver::kJoinPath) + "!broken:kobu.dev", 403,
                  R"({"errcode":"M_FORBIDDEN"})");
  // The broken invitation comes first, showing that its failed join does not stop the next one.
  hs.invite("!broken:kobu.dev");
  hs.invite("!new:kobu.dev");
  ASSERT_TRUE(loop.waitForLog("matrix sync: accepting invite to !new:kobu.dev"));
  // The log line comes before the join request, so the request itself is awaited before posting
  // into that room.
  ASSERT_TRUE(hs.waitFor([](const auto& reqs) {
    return std::any_of(reqs.begin(), reqs.end(),
                       [](auto& r) { return r.path == "/_matrix/client/v3/join/!new:kobu.dev"; });
  }));
  hs.postMessage("!new:kobu.dev", "@bob:kobu.dev", "welcome");
  hs.postMessage("!pending/1:kobu.dev", "@bob:kobu.dev", "still here");
  ASSERT_TRUE(loop.waitForMessages(2));
  ASSERT_TRUE(loop.stop().value_or(fail("still running")));

  auto got = loop.messages();
  // Sorted by room so the check does not depend on which room's message came first.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.room < b.room; });
  EXPECT_THAT(got, ElementsAre(Message{"!new:kobu.dev", "@bob:kobu.dev", "welcome"},
                               Message{"!pending/1:kobu.dev", "@bob:kobu.dev", "still here"}));
  EXPECT_TRUE(syncer.shouldProcess("!new:kobu.dev"));
  // The failed join left the room unwatched.
  EXPECT_FALSE(syncer.shouldProcess("!broken:kobu.dev"));
  auto logs = loop.logs();
  EXPECT_THAT(logs, ::testing::Contains("matrix sync: accepting pending invite to !pending/1:kobu.dev"));
  EXPECT_THAT(logs, ::testing::Contains("matrix sync: accepting invite to !broken:kobu.dev"));
  EXPECT_THAT(logs, ::testing::Contains("matrix sync: join !broken:kobu.dev failed: Matrix POST "
                                        "/_matrix/client/v3/join/!broken:kobu.dev: HTTP 403: "
                                        R"({"errcode":"M_FORBIDDEN"})"));
  // The pending invitation is handled before the loop starts; the room ID is one path segment.
  auto pos = [&](const std::string& l) { return std::find(logs.begin(), logs.end(), l) - logs.begin(); };
  // The pending invitation's line precedes the loop's entry line.
  EXPECT_LT(pos("matrix sync: accepting pending invite to !pending/1:kobu.dev"),
            pos("matrix sync: initial sync complete, entering loop"));
  auto reqs = hs.requests();
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](auto& r) {
    // The slash in the pending room ID went out as %2F.
    return r.method == "POST" && r.target == "/_matrix/client/v3/join/!pending%2F1:kobu.dev";
  }));
}

TEST(MatrixSyncer, StartFailuresEndRun) {
  // Each case breaks the fake or the setup, then names the expected error, or only its prefix.
  struct Case {
    std::function<void(FakeHomeserver&)> breakIt;
    SyncLoop::Setup setup;
    std::string message;  // a prefix for transport failures
  };
  const std::string unknownToken = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})";
  // A bad token fails at whoami, and a preset identity moves the same failure to the initial sync.
  // Server errors and bad shapes fail the initial sync; the transport case checks only the prefix,
  // since the rest of that error text is not fixed.
  const Case cases[] = {
      {[](FakeHomeserver&) {}, {.token = "expired"},
       "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: " + unknownToken},
      {[](FakeHomeserver&) {}, {.mxid = kMe, .token = "expired"},
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 401: " + unknownToken},
      {[](FakeHomeserver& hs) { hs.failRequests(kSyncPath, 500, "boom\n"); }, {},
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 500: boom"},
      {[](FakeHomeserver& hs) { hs.failRequests(kSyncPath, 200, R"({"rooms":[]})"); }, {},
       "initial sync: parsing sync response: json: cannot unmarshal array into field rooms of type object"},
      {[](FakeHomeserver&) {}, {.homeserver = "http://127.0.0.1:1"},
       "whoami: Get \"http://127.0.0.1:1/_matrix/client/v3/account/whoami\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeHomeserver hs(kToken, kMe);
    c.breakIt(hs);
    SyncLoop loop(hs);
    loop.start(c.setup);
    // Run must end on its own here, so waitForEnd is used rather than stop.
    auto result = loop.waitForEnd();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_THAT(result->error().message(), ::testing::StartsWith(c.message));
    // No case reaches the loop.
    EXPECT_THAT(loop.logs(), ::testing::Not(::testing::Contains("matrix sync: initial sync complete, entering loop")));
  }
}

TEST(MatrixSyncer, LoopFailuresAreLoggedAndRetriedUntilCancelled) {
  FakeHomeserver hs(kToken, kMe);
  hs.addJoinedRoom("!a:kobu.dev");
  SyncLoop loop(hs);
  // A 50 ms pause keeps the retries quick.
  loop.start({.retryDelay = 50ms});
  ASSERT_TRUE(loop.ready());
  hs.failRequests(kSyncPath, 401, R"({"errcode":"M_UNKNOWN_TOKEN"})" "\n");
  const std::string line = "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 401: "
                           R"({"errcode":"M_UNKNOWN_TOKEN"})" " — retrying in 50ms";
  // Three identical lines show the loop retrying without ending Run.
  ASSERT_TRUE(loop.waitForLog(line, 3));
  // Garbage and a dead connection are retried alike; then the server recovers.
  hs.failRequests(kSyncPath, 200, "{");
  ASSERT_TRUE(loop.waitForLog(
      "matrix sync: sync error: parsing sync response: unexpected end of JSON input — retrying in 50ms"));
  // since never advanced during the failures, so the message posted after recovery is still
  // delivered.
  hs.clearFailures();
  hs.postMessage("!a:kobu.dev", "@bob:kobu.dev", "back");
  ASSERT_TRUE(loop.waitForMessages(1));
  ASSERT_TRUE(loop.stop().value_or(fail("still running")));
}

TEST(MatrixSyncer, RetriesEveryFiveSecondsByDefault) {
  FakeHomeserver hs(kToken, kMe);
  SyncLoop loop(hs);
  loop.start();
  ASSERT_TRUE(loop.ready());
  hs.failRequests(kSyncPath, 401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Token expired"})");
  const std::string prefix = "matrix sync: sync error: ";
  // The 30 s window in waitForLogPrefix covers two failures with the 5 s default pause.
  ASSERT_TRUE(loop.waitForLogPrefix(prefix, 2));
  auto times = loop.logTimes(prefix);
  // A lower bound only: the loop must have paused, however slow the machine.
  EXPECT_GE(times[1] - times[0], 4900ms);
  // formatDuration renders the default pause as "5s".
  EXPECT_EQ(loop.logs().back(), "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 401: "
                                R"({"errcode":"M_UNKNOWN_TOKEN","error":"Token expired"})" " — retrying in 5s");
  ASSERT_TRUE(loop.stop().value_or(fail("still running")));
}

TEST(MatrixSyncer, CancellingEndsRunDuringTheWaitAndDuringAHangingRequest) {
  {
    SCOPED_TRACE("during the wait");
    FakeHomeserver hs(kToken, kMe);
    SyncLoop loop(hs);
    // An hour-long pause, so only the stop can end the wait in time.
    loop.start({.retryDelay = std::chrono::hours(1)});
    ASSERT_TRUE(loop.ready());
    hs.failRequests(kSyncPath, 500, "down");
    ASSERT_TRUE(loop.waitForLogPrefix("matrix sync: sync error: ", 1));
    auto result = loop.stop();  // an hour's wait: only the stop can end it within 20 s
    ASSERT_TRUE(result.has_value());
    // A stop during the pause is still a success.
    EXPECT_TRUE(*result);
  }
  {
    SCOPED_TRACE("during a hanging request");
    FakeHomeserver hs(kToken, kMe);
    // The fake keeps sync requests open without answering.
    hs.holdSyncs(true);
    SyncLoop loop(hs);
    // No time limit on the client: only the stop can end the held request.
    loop.start({.http = std::make_shared<base::HttpClient>()});
    ASSERT_TRUE(loop.ready());
    // The second sync request is the loop's first long poll, now held by the fake.
    ASSERT_TRUE(hs.waitForCount(kSyncPath, 2));
    auto result = loop.stop();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(loop.logs().size(), 2u);  // no sync-error line for our own stop
  }
}

}  // namespace
}  // namespace tolvo::matrix
