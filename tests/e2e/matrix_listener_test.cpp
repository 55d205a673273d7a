// `tolvo agent wakeup` with the slot's own Matrix account: the loop starts from the stored
// credentials, follows the room a dispatch names, and ends cleanly with the listener.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "e2e/tolvo_runner.h"
#include "fakes/fake_homeserver.h"
#include "fakes/free_port.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using namespace std::chrono_literals;

TEST(WakeupListenerMatrix, FollowsTheDispatchRoomAndStopsWithTheListener) {
  TempDir home;
  // The credentials file maps the slot name to a Matrix token and user id. The fake homeserver
  // below accepts only that token.
  const auto creds = home.write(".config/tolvo/credentials.json",
                                R"({"tolvo-slot-7":{"matrix_token":"slot-token","matrix_mxid":"@tolvo-slot-7:kobu.dev"}})");
  FakeHomeserver hs("slot-token", "@tolvo-slot-7:kobu.dev");
  hs.addJoinedRoom("!team:kobu.dev");
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string log = home.str() + "/wakeup.log";
  // The trailing "/" on the homeserver URL is part of the input under test.
  TolvoProcess listener({"agent", "wakeup", "--all", "--relay", relay.url(), "--repo", "o/r", "--url",
                         "http://10.9.8.7:1/wakeup", "--port", std::to_string(port), "--slot", "tolvo-slot-7",
                         "--log-file", log, "--allow-sender", "@alice:kobu.dev", "--matrix-homeserver",
                         hs.url() + "/"},
                        {{"HOME", home.str()}, {"TOLVO_CREDENTIALS_PATH", creds.string()}});
  // The sync loop and the HTTP server report separately, so the test waits for both lines.
  ASSERT_TRUE(listener.waitForErr("matrix sync: initial sync complete, entering loop\n")) << listener.err();
  ASSERT_TRUE(listener.waitForErr("wakeup listener ready on :" + std::to_string(port) + "\n")) << listener.err();
  // The loop's own lines may come before or after this one.
  EXPECT_THAT(listener.err(), ::testing::HasSubstr("matrix sync started as @tolvo-slot-7:kobu.dev\n"));

  // The account had joined the room before: it is watched from the start. A room named by a
  // dispatch is added too.
  hs.addJoinedRoom("!other:kobu.dev");
  const std::string dispatch = R"({"event":"dispatch","intent":"go","matrix_room_id":"!other:kobu.dev"})";
  base::HttpClient client(30s);
  auto r = client.send({"POST", base + "/wakeup", {}, dispatch});
  ASSERT_TRUE(r) << r.error().message();
  // Bob is not on --allow-sender, so his message is dropped. Alice's two messages, one per room,
  // should each become a WAKEUP line.
  hs.postMessage("!other:kobu.dev", "@bob:kobu.dev", "not allowed");
  hs.postMessage("!other:kobu.dev", "@alice:kobu.dev", "in the dispatch room");
  hs.postMessage("!team:kobu.dev", "@alice:kobu.dev", "in the joined room");
  ASSERT_TRUE(listener.waitForErr("matrix sync: dropping message from unlisted sender @bob:kobu.dev\n"))
      << listener.err();
  auto wakeups = [&] { return home.read("wakeup.log"); };
  // Counts the log lines. The loop below polls up to 20 s (2000 × 10 ms) until the dispatch and
  // Alice's two messages are all there.
  auto lines = [&] {
    const std::string t = wakeups();
    return std::count(t.begin(), t.end(), '\n');
  };
  for (int i = 0; i < 2000 && lines() < 3; ++i) std::this_thread::sleep_for(10ms);

  EXPECT_EQ(listener.stop(SIGTERM), 0);
  EXPECT_THAT(listener.err(), ::testing::EndsWith("shutting down...\nderegistered\n"));
  const std::string text = wakeups();
  // The dispatch comes first. The two Matrix lines may arrive in either order, so they are checked
  // with HasSubstr.
  EXPECT_THAT(text, ::testing::StartsWith("WAKEUP " + dispatch + "\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"(WAKEUP {"comment":"in the dispatch room","event":"matrix_message","matrix_room_id":"!other:kobu.dev","matrix_source":true,"user":"@alice:kobu.dev"})"
                        "\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"(WAKEUP {"comment":"in the joined room","event":"matrix_message","matrix_room_id":"!team:kobu.dev","matrix_source":true,"user":"@alice:kobu.dev"})"
                        "\n"));
  // Three lines in all, so Bob's message never reached the log.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // The whoami path was never requested: the account id printed at start came from the stored
  // credentials.
  EXPECT_EQ(hs.count(FakeHomeserver::kWhoamiPath), 0u);
}

}  // namespace
}  // namespace tolvo::testing
