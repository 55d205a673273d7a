#include "agent/relay.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "fakes/recording_server.h"

namespace tolvo::agent {
namespace {

using testing::CannedAnswer;
using testing::RecordingServer;

TEST(Relay, RegistrationBodiesAndMethods) {
  RecordingServer relay;
  relay.answer("/register", {204, ""});
  ASSERT_TRUE(relayCall("POST", relay.url() + "/register", "o/r", 0, "", "http://10.0.0.5:19999/wakeup"));
  ASSERT_TRUE(relayCall("DELETE", relay.url() + "/register", "o/r", 144, "feat/x", "http://h/wakeup"));
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"repo":"o/r","url":"http://10.0.0.5:19999/wakeup"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, R"({"repo":"o/r","issue":144,"branch":"feat/x","url":"http://h/wakeup"})");
}

TEST(Relay, Errors) {
  RecordingServer relay;
  relay.answer("/register", {409, "already registered"});
  auto st = relayCall("POST", relay.url() + "/register", "o/r", 1, "", "u");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay returned HTTP 409: already registered");

  // A base URL ending in "/" gives a double slash, which this relay does not know.
  st = relayCall("POST", relay.url() + "//register", "o/r", 1, "", "u");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay returned HTTP 404: 404 page not found\n");

  relay.stop();
  st = relayCall("POST", relay.url() + "/register", "o/r", 1, "", "u");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("Post \"" + relay.url() + "/register\": "));
}

// lanIP against this machine's real interfaces, cross-checked with iproute2's view of them.
TEST(Relay, LanIPMatchesTheSystemsInterfaces) {
  auto ip = base::runProcess({.argv = {"ip", "-o", "-4", "addr", "show", "up"}});
  if (!ip || !ip->success()) GTEST_SKIP() << "ip(8) is not available";
  std::vector<std::string> candidates;
  std::istringstream lines(ip->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string index, name, family, cidr;
    words >> index >> name >> family >> cidr;
    if (name == "lo" || cidr.starts_with("127.")) continue;
    candidates.push_back(cidr.substr(0, cidr.find('/')));
  }
  auto got = lanIP();
  if (candidates.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "no non-loopback IPv4 address found");
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(candidates, ::testing::Contains(*got));
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, got->c_str(), &parsed), 1);
  }
}

}  // namespace
}  // namespace tolvo::agent
