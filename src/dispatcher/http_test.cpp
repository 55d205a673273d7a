/*
 * Drives the dispatcher's HTTP routes end to end with a real client against the harness's server,
 * checking status codes, exact bodies, content types, log lines and what each fake slot received.
 * Each test adds slots to a DispatcherHarness, starts the dispatcher, may preload saved state, and
 * only then calls serve(), so the base URL is known before the first send. The send helper turns a
 * transport error into a non-fatal test failure plus an empty response, so the assertions that
 * follow fail instead of crashing the test.
 */
#include <gtest/gtest.h>

#include "fakes/dispatcher_harness.h"

namespace tolvo::dispatcher {
namespace {

using testing::busySlot;
using testing::DispatcherHarness;
using testing::freeSlot;
using testing::issueComment;
using testing::stateJSON;

constexpr const char* kRepo = DispatcherHarness::kRepo;

class DispatchHTTP : public ::testing::Test {
 protected:
  // Content-Type is added only when non-empty, so passing "" sends the body with no type at all;
  // one test does this to show the handlers parse the body whatever its header says.
  base::HttpResponse send(const std::string& method, const std::string& path, std::string body = "",
                          std::string contentType = "application/json") {
    base::HttpRequest req{method, base_ + path, {}, std::move(body)};
    if (!contentType.empty()) req.headers.push_back({"Content-Type", contentType});
    auto res = client_.send(req);
    if (!res) ADD_FAILURE() << method << " " << path << ": " << res.error().message();
    return res ? *res : base::HttpResponse{};
  }
  // Tests call this after start() and any preload; it stores the base URL that every send prefixes
  // to its path.
  void serve() { base_ = h.serve(); }

  DispatcherHarness h;
  std::string base_;
  // Each request times out after 20 seconds, so a handler that hangs fails the test instead of
  // blocking it.
  base::HttpClient client_{std::chrono::seconds(20)};
};

TEST_F(DispatchHTTP, WrongMethodsAndUnknownPaths) {
  h.addSlot("tolvo-slot-1");
  h.start();
  serve();
  // Every routed path answers a method it does not take with 405 and the same text body, whatever
  // body was sent.
  const std::pair<const char*, const char*> wrong[] = {
      {"GET", "/wakeup"},     {"PUT", "/wakeup"},   {"GET", "/slot/free"}, {"DELETE", "/slot/opened-pr"},
      {"POST", "/slots"},     {"POST", "/queue"},   {"GET", "/broadcast"}, {"PATCH", "/broadcast"},
  };
  for (auto [method, path] : wrong) {
    auto res = send(method, path, "{}");
    EXPECT_EQ(res.status, 405) << method << " " << path;
    EXPECT_EQ(res.body, "method not allowed\n") << method << " " << path;
  }
  // /healthz is registered without a method check, so any method with any body gets an empty 200.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = send(method, "/healthz", "whatever");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
  }
  // Matching is exact and case-sensitive: no prefix, trailing slash, extra segment or other letter
  // case reaches a handler.
  for (const char* path : {"/", "/slot", "/slots/", "/wakeup/x", "/Slots"}) {
    auto res = send("GET", path);
    EXPECT_EQ(res.status, 404) << path;
  }
  // Neither rejected methods nor unknown paths write a log line.
  EXPECT_TRUE(h.log.lines().empty());
}

TEST_F(DispatchHTTP, WakeupRejectsBadBodiesAndHandlesGoodOnes) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  h.start();
  serve();
  // Each body fails agent::wakeupEvent::parse: empty input, non-objects, a field of the wrong
  // type, data after the object, invalid leading bytes, and a body that limitedBody cuts inside a
  // string so what remains is not valid JSON.
  const std::string bad[] = {
      "", "not json", "[1]", "\"text\"", R"({"issue":"12"})", R"({"event":1})",
      "{\"event\":\"x\"} {}", std::string("\xff\xfe{}"),
      // Cut at 65536 bytes in the middle of a string.
      R"({"event":"issue_comment","comment":")" + std::string(70000, 'a') + R"("})",
  };
  for (const auto& body : bad) {
    auto res = send("POST", "/wakeup", body);
    EXPECT_EQ(res.status, 400) << body.substr(0, 40);
    EXPECT_EQ(res.body, "invalid JSON\n") << body.substr(0, 40);
  }
  // None of the rejected bodies reached the slot's fake server.
  EXPECT_TRUE(s1.server().requests().empty());

  // The first 65536 bytes are one whole object: what follows is never read.
  auto cut = send("POST", "/wakeup", R"({"event":"push"})" + std::string(65536, ' ') + "garbage");
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(h.log.contains(R"(dispatcher: ignoring event type "push")"));

  // A JSON null is accepted as an event with every field empty, then ignored under the empty event
  // type.
  auto nothing = send("POST", "/wakeup", "null");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_TRUE(h.log.contains(R"(dispatcher: ignoring event type "")"));

  // Invalid UTF-8 inside a text reads as U+FFFD; the request is routed.
  auto res = send("POST", "/wakeup",
                  std::string(R"({"event":"issue_comment","repo":"owner/name","issue":3,"user":"a",)") +
                      "\"comment\":\"/claude fix \xff\xfe it\"}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // The only free slot took the request: it received one wakeup body whose intent is the text
  // after the command word, and its state now records issue 3.
  ASSERT_EQ(s1.wakeupBodies().size(), 1u);
  EXPECT_EQ((*base::parseJSON(s1.wakeupBodies()[0]))["intent"], "fix \xef\xbf\xbd\xef\xbf\xbd it");
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 3);
}

TEST_F(DispatchHTTP, SlotFreeFreesAndDrains) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  h.start();
  agent::queuedWork waiting{issueComment(30, "/claude later"), "later"};
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12, kRepo, 57)}}, {waiting}));
  serve();

  // Everything that leaves the name empty gives 400: no body, no key or an empty value, a
  // non-string value, a top-level array or null, unparseable text, invalid bytes inside the
  // string, and a megabyte of open braces.
  const std::string bad[] = {"", "{}", R"({"slot":""})", R"({"slot":5})", "[\"tolvo-slot-1\"]",
                             "null", "nonsense", std::string("{\"slot\":\"\xff"), std::string(1 << 20, '{')};
  for (const auto& body : bad) {
    auto res = send("POST", "/slot/free", body);
    EXPECT_EQ(res.status, 400) << body.substr(0, 40);
    EXPECT_EQ(res.body, "slot is required\n") << body.substr(0, 40);
  }
  // The value must match a configured name exactly: another slot, another letter case, or a name
  // with trailing invalid bytes misses the table and gives 404.
  for (const char* unknown : {R"({"slot":"tolvo-slot-9"})", R"({"slot":"TOLVO-SLOT-1"})",
                              "{\"slot\":\"tolvo-slot-1\xff\"}"}) {
    auto res = send("POST", "/slot/free", unknown);
    EXPECT_EQ(res.status, 404) << unknown;
    EXPECT_EQ(res.body, "unknown slot\n");
  }
  // The rejected requests changed neither the slot nor the queue.
  EXPECT_EQ(h.state("tolvo-slot-1").Status, "busy");
  EXPECT_EQ(h.queue().size(), 1u);

  // Only the first value counts; the key matches in any case, as a decoder of records does.
  auto res = send("POST", "/slot/free", R"({"SLOT":"tolvo-slot-1"} and then some)", "");
  // This request carried no Content-Type, and the handler still parsed its body.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // startDrain runs in the background after the response is written, so the test waits for it
  // before inspecting the slot.
  h.d->waitForBackground();
  EXPECT_TRUE(h.log.contains("dispatcher: slot tolvo-slot-1 marked free"));
  // The drain that followed gave the waiting request to the freed slot.
  ASSERT_EQ(s1.wakeupBodies().size(), 1u);
  EXPECT_EQ((*base::parseJSON(s1.wakeupBodies()[0]))["issue"], 30);
  EXPECT_EQ(h.state("tolvo-slot-1").AssignedIssue, 30);
  // The pull request number survives both the free and the assignment the drain made afterwards,
  // since neither clears OpenedPR.
  EXPECT_EQ(h.state("tolvo-slot-1").OpenedPR, 57);
}

TEST_F(DispatchHTTP, SlotFreeKeepsTheOpenedPullRequest) {
  // The slot is given a token and a Matrix room id; the room shows up in /slots, the token must
  // not.
  h.addSlot("tolvo-slot-1", "secret-token", "!r:s");
  h.start();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12, kRepo, 57)}}));
  serve();
  EXPECT_EQ(send("POST", "/slot/free", R"({"slot":"tolvo-slot-1"})").status, 200);
  auto res = send("GET", "/slots");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // Once freed, the slot's view omits issue and repo, prints the zero time for assigned_at, and
  // still carries opened_pr; the config appears nested under Config.
  EXPECT_EQ(res.body, R"({"queue_length":0,"slots":{"tolvo-slot-1":{"Config":{"Name":"tolvo-slot-1","URL":")" +
                          h.slot("tolvo-slot-1").url() +
                          R"(","MatrixRoomID":"!r:s"},"status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":57}}})"
                          "\n");
  EXPECT_EQ(res.body.find("secret-token"), std::string::npos);
}

TEST_F(DispatchHTTP, OpenedPullRequestIsRecorded) {
  h.addSlot("tolvo-slot-1");
  h.start();
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(12)}}));
  serve();
  // Rejected as missing: zero or negative numbers, a string, a fraction, an integer too large for
  // int64, a missing or empty slot, and a non-object body.
  const std::string bad[] = {"", R"({"slot":"tolvo-slot-1","pr":0})", R"({"slot":"tolvo-slot-1","pr":-3})",
                             R"({"slot":"tolvo-slot-1","pr":"5"})", R"({"slot":"tolvo-slot-1","pr":1.5})",
                             R"({"slot":"tolvo-slot-1"})", R"({"pr":5})", R"({"slot":"","pr":5})", "[]",
                             R"({"slot":"tolvo-slot-1","pr":99999999999999999999})"};
  for (const auto& body : bad) {
    auto res = send("POST", "/slot/opened-pr", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "slot and pr are required\n") << body;
  }
  auto unknown = send("POST", "/slot/opened-pr", R"({"slot":"nope","pr":5})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown slot\n");
  // Neither the 400s nor the 404 recorded a pull request.
  EXPECT_EQ(h.state("tolvo-slot-1").OpenedPR, 0);

  auto res = send("POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":61})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // Recording a pull request changes only OpenedPR: the slot stays busy on issue 12, and the
  // number also reaches the saved file.
  const slotState st = h.state("tolvo-slot-1");
  EXPECT_EQ(st.OpenedPR, 61);
  EXPECT_EQ(st.Status, "busy");
  EXPECT_EQ(st.AssignedIssue, 12);
  EXPECT_TRUE(h.log.contains("dispatcher: slot tolvo-slot-1 recorded opened PR #61"));
  EXPECT_NE(h.stateText().find("\"opened_pr\": 61"), std::string::npos);
}

TEST_F(DispatchHTTP, QueueIsAnArrayHeadFirst) {
  h.addSlot("tolvo-slot-1");
  auto& d = h.start();
  serve();
  auto empty = send("GET", "/queue");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  // An empty queue is served as an empty JSON array, while the saved state file writes the same
  // empty queue as null.
  EXPECT_EQ(empty.body, "[]\n");

  // With the only slot busy, both requests are queued in arrival order.
  h.preload(stateJSON({{"tolvo-slot-1", busySlot(1)}}));
  d.dispatchIssue("a", issueComment(2, "/claude a"));
  d.dispatchIssue("b & <c>", issueComment(3, "/claude b & <c>"));
  auto res = send("GET", "/queue");
  // Characters such as & and < are written as they are, without HTML escaping.
  EXPECT_EQ(res.body,
            R"([{"evt":{"event":"issue_comment","repo":"owner/name","issue":2,"title":"Issue 2","user":"alice","comment":"/claude a"},"intent":"a"},)"
            R"({"evt":{"event":"issue_comment","repo":"owner/name","issue":3,"title":"Issue 3","user":"alice","comment":"/claude b & <c>"},"intent":"b & <c>"}])"
            "\n");
  // /slots reports the same count as queue_length.
  EXPECT_EQ(send("GET", "/slots").body.substr(0, 17), R"({"queue_length":2)");
}

TEST_F(DispatchHTTP, BroadcastReachesEverySlotAndCounts) {
  auto& s1 = h.addSlot("tolvo-slot-1");
  auto& s2 = h.addSlot("tolvo-slot-2");
  // This slot is registered where posts to it fail, so every delivery to it counts as a failure.
  h.addDeadSlot("tolvo-slot-3");
  h.start();
  // Being busy does not matter: a broadcast goes to every slot in the table.
  h.preload(stateJSON({{"tolvo-slot-2", busySlot(4)}}));
  serve();

  // Anything but a JSON object is rejected, null and an empty body included.
  for (const std::string body : {"null", "[]", "\"hi\"", "", "{", "12"}) {
    auto res = send("POST", "/broadcast", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "invalid JSON\n") << body;
  }
  // limitedBody cuts the megabyte body so it no longer parses, and nothing is sent to any slot.
  auto huge = send("POST", "/broadcast", R"({"message":")" + std::string(1 << 20, 'x') + R"("})");
  EXPECT_EQ(huge.status, 400);
  EXPECT_TRUE(s1.wakeupBodies().empty());

  auto res = send("POST", "/broadcast", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // Two live slots took the message and the dead one failed; the counts come back as JSON.
  EXPECT_EQ(res.body, "{\"failed\":1,\"sent\":2}\n");
  // An empty object becomes a message whose only field is event, set to broadcast.
  EXPECT_EQ(s1.wakeupBodies(), (std::vector<std::string>{R"({"event":"broadcast"})"}));
  EXPECT_EQ(s2.wakeupBodies(), (std::vector<std::string>{R"({"event":"broadcast"})"}));
  EXPECT_NE(h.log.find("dispatcher: broadcast to slot tolvo-slot-3 failed: Post \"http://127.0.0.1:1/wakeup\": "), "");
  EXPECT_TRUE(h.log.contains("dispatcher: broadcast sent=2 failed=1"));

  // Makes tolvo-slot-2 answer its wakeup with HTTP 500, which is counted as a failure just like an
  // unreachable slot.
  s2.wakeup({500, "nope"});
  res = send("POST", "/broadcast", R"({"message":"x","event":"restart","n":2.50})");
  EXPECT_EQ(res.body, "{\"failed\":2,\"sent\":1}\n");
  // The caller's event field is kept, keys come out sorted and 2.50 is written as 2.5, so the
  // message is parsed and re-encoded rather than passed through.
  EXPECT_EQ(s1.wakeupBodies().back(), R"({"event":"restart","message":"x","n":2.5})");
  EXPECT_TRUE(h.log.contains("dispatcher: broadcast to slot tolvo-slot-2 failed: slot returned HTTP 500: nope"));
}

// Pathological bodies (deep nesting, NUL and invalid bytes, long runs of quotes) get 400 on every
// POST route even when labelled text/plain, and the server still answers afterwards.
TEST_F(DispatchHTTP, BadInputLeavesTheServerResponsive) {
  h.addSlot("tolvo-slot-1");
  h.start();
  serve();
  const std::string junk[] = {std::string(3 << 20, '['), std::string("\0\x01\x02\xff", 4),
                              std::string(100000, '"'), "{\"a\":" + std::string(20000, '[')};
  for (const char* path : {"/wakeup", "/slot/free", "/slot/opened-pr", "/broadcast"}) {
    for (const auto& body : junk) {
      auto res = send("POST", path, body, "text/plain");
      EXPECT_EQ(res.status, 400) << path;
    }
  }
  EXPECT_EQ(send("GET", "/healthz").status, 200);
  EXPECT_EQ(send("GET", "/slots").status, 200);
}

}  // namespace
}  // namespace tolvo::dispatcher
