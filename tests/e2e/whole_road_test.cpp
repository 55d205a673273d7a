// The whole road with the real binaries: a /claude comment reaches the dispatcher, a slot's
// listener gets the dispatch as a WAKEUP line, the person gets an acknowledgement, the agent
// reports done, and both services deregister on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "e2e/tolvo_runner.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;

bool healthy(const std::string& url) {
  base::HttpClient client(1s);
  for (int i = 0; i < 300; ++i) {
    if (auto r = client.get(url + "/healthz"); r && r->status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(WholeRoad, CommentToSlotAndBack) {
  TempDir dir;
  RecordingServer relay, forgejo;
  relay.answer("/register", {200, ""});
  forgejo.answer("/api/v1/repos/o/r/issues/5/comments", {201, R"({"id":1})", "application/json"});

  const int slotPort = freePort();
  const std::string slotURL = "http://127.0.0.1:" + std::to_string(slotPort);
  const std::string log = dir.str() + "/wakeup.log";
  TolvoProcess listener({"agent", "wakeup", "--all", "--repo", "o/r", "--relay", relay.url(), "--slot", "s1",
                         "--port", std::to_string(slotPort), "--url", slotURL + "/wakeup", "--log-file", log});
  ASSERT_TRUE(healthy(slotURL)) << listener.err();

  const int dport = freePort();
  const std::string dispatcherURL = "http://127.0.0.1:" + std::to_string(dport);
  TolvoProcess dispatcher({"dispatcher", "run", "--repo", "o/r", "--relay", relay.url(), "--self-url",
                           dispatcherURL, "--port", std::to_string(dport), "--slot", "s1=" + slotURL,
                           "--forgejo-url", forgejo.url(), "--forgejo-token", "tok", "--state-file",
                           dir.str() + "/state.json"});
  ASSERT_TRUE(healthy(dispatcherURL)) << dispatcher.err();

  base::HttpClient client(30s);
  auto answer = client.postJSON(dispatcherURL + "/wakeup",
                                R"({"event":"issue_comment","repo":"o/r","issue":5,"title":"T","user":"alice","comment":"hello\n/claude  fix it \nthanks"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // The dispatch reached the slot's session log, in one line, with the dispatcher's own URL.
  auto wakeup = base::readFile(log);
  ASSERT_TRUE(wakeup);
  EXPECT_EQ(*wakeup, "WAKEUP {\"dispatcher_url\":\"" + dispatcherURL +
                         "\",\"event\":\"dispatch\",\"intent\":\"fix it\",\"issue\":5,\"repo\":\"o/r\","
                         "\"title\":\"T\",\"user\":\"alice\"}\n");
  // The person was answered under the dispatcher's token.
  ASSERT_TRUE(forgejo.waitForRequests(1));
  auto ack = forgejo.requests()[0];
  EXPECT_EQ(ack.header("Authorization"), "token tok");
  EXPECT_THAT(ack.body, HasSubstr("s1"));

  auto slots = client.get(dispatcherURL + "/slots");
  ASSERT_TRUE(slots);
  EXPECT_THAT(slots->body, HasSubstr(R"("status":"busy","assigned_issue":5,"assigned_repo":"o/r")"));

  auto done = runTolvo({"agent", "done", "--slot", "s1", "--dispatcher-url", dispatcherURL});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "slot s1 marked free\n");
  slots = client.get(dispatcherURL + "/slots");
  ASSERT_TRUE(slots);
  EXPECT_THAT(slots->body, HasSubstr(R"("s1":{"Config":{"Name":"s1","URL":")" + slotURL +
                                     R"(","MatrixRoomID":""},"status":"free","assigned_at":"0001-01-01T00:00:00Z"})"));

  EXPECT_EQ(dispatcher.stop(SIGTERM), 0);
  EXPECT_EQ(listener.stop(SIGTERM), 0);
  EXPECT_THAT(dispatcher.err(), HasSubstr("dispatcher: shutting down...\n"));
  int deletes = 0;
  for (const auto& r : relay.requests()) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 2);
  auto state = base::readFile(dir.str() + "/state.json");
  ASSERT_TRUE(state);
  EXPECT_TRUE(base::parseJSON(*state));
}

}  // namespace
}  // namespace tolvo::testing
