/*
 * Tests relayCall's bodies, methods, headers and error messages against a RecordingServer, and
 * lanIP against this host's interfaces and inside network namespaces built with unshare. The
 * namespace test reruns this same binary in each namespace, filtered to the interface cross-check,
 * so both lanIP tests share one set of assertions.
 */
#include "agent/relay.h"

#include <arpa/inet.h>
#include <unistd.h>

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
  // Issue 0 and an empty branch drop those keys from the body.
  ASSERT_TRUE(relayCall("POST", relay.url() + "/register", "o/r", 0, "", "http://10.0.0.5:19999/wakeup"));
  ASSERT_TRUE(relayCall("DELETE", relay.url() + "/register", "o/r", 144, "feat/x", "http://h/wakeup"));
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"repo":"o/r","url":"http://10.0.0.5:19999/wakeup"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The request carries no Authorization value.
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[1].method, "DELETE");
  // The keys follow insertion order: repo, issue, branch, url.
  EXPECT_EQ(reqs[1].body, R"({"repo":"o/r","issue":144,"branch":"feat/x","url":"http://h/wakeup"})");
}

TEST(Relay, Errors) {
  RecordingServer relay;
  relay.answer("/register", {409, "already registered"});
  auto st = relayCall("POST", relay.url() + "/register", "o/r", 1, "", "u");
  ASSERT_FALSE(st);
  // The relay's body is quoted verbatim after the status.
  EXPECT_EQ(st.error().message(), "relay returned HTTP 409: already registered");

  // A base URL ending in "/" gives a double slash, which this relay does not know.
  st = relayCall("POST", relay.url() + "//register", "o/r", 1, "", "u");
  ASSERT_FALSE(st);
  // The unanswered path gets the server's default 404 body, trailing newline included.
  EXPECT_EQ(st.error().message(), "relay returned HTTP 404: 404 page not found\n");

  relay.stop();
  // With the server stopped the connection fails, so the error comes from the HTTP client, not
  // from a status.
  st = relayCall("POST", relay.url() + "/register", "o/r", 1, "", "u");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("Post \"" + relay.url() + "/register\": "));
}

// lanIP against this machine's real interfaces, cross-checked with iproute2's view of them.
TEST(Relay, LanIPMatchesTheSystemsInterfaces) {
  // With -o, ip prints one line per address: index, name, family, then address/prefix.
  auto ip = base::runProcess({.argv = {"ip", "-o", "-4", "addr", "show", "up"}});
  if (!ip || !ip->success()) GTEST_SKIP() << "ip(8) is not available";
  std::vector<std::string> candidates;
  std::istringstream lines(ip->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string index, name, family, cidr;
    words >> index >> name >> family >> cidr;
    // Same filter as lanIP: no lo and no 127.x. Which of the candidates lanIP picks depends on
    // interface order, so only membership is checked.
    if (name == "lo" || cidr.starts_with("127.")) continue;
    candidates.push_back(cidr.substr(0, cidr.find('/')));
  }
  auto got = lanIP();
  if (candidates.empty()) {
    // No candidate means lanIP must fail with its own message.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "no non-loopback IPv4 address found");
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(candidates, ::testing::Contains(*got));
    in_addr parsed{};
    // The result must parse as a dotted IPv4 address.
    EXPECT_EQ(inet_pton(AF_INET, got->c_str(), &parsed), 1);
  }
}

// The same check on machines we build ourselves: network namespaces with only a loopback, and with
// an IPv6-only interface listed before one that has an IPv4 address.
TEST(Relay, LanIPInPreparedNetworkNamespaces) {
  char self[4096] = {};
  // readlink does not NUL-terminate; the zeroed buffer and the byte held back do.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    const char* setup;
    const char* expect;
  };
  // The first namespace has only loopback, so lanIP fails. In the second, a0 (IPv6 only) is
  // created before c0, and lanIP must pass over a0 and return c0's 192.0.2.7.
  const Case cases[] = {
      {"ip link set lo up", "no non-loopback IPv4 address found"},
      {"ip link add a0 type veth peer name b0 && ip -6 addr add fd00::1/64 dev a0 && "
       "ip link set a0 up && ip link set b0 up && "
       "ip link add c0 type veth peer name d0 && ip addr add 192.0.2.7/24 dev c0 && "
       "ip link set c0 up && ip link set d0 up",
       "192.0.2.7"},
  };
  for (const auto& c : cases) {
    // Checks that this host allows a network namespace with a veth pair; the test is skipped
    // otherwise.
    auto probe = base::runProcess(
        {.argv = {"unshare", "-n", "sh", "-c", "ip link add x0 type veth peer name y0"}});
    if (!probe || !probe->success()) GTEST_SKIP() << "cannot make a network namespace here";
    base::ProcessOptions p;
    // sh -c sets "$0" to self, so exec runs this binary inside the namespace, limited to the
    // cross-check test.
    p.argv = {"unshare", "-n", "sh", "-c", std::string(c.setup) + " && exec \"$0\" --gtest_filter=Relay.LanIPMatchesTheSystemsInterfaces", self};
    auto r = base::runProcess(p);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success()) << c.setup << "\n" << r->out << r->err;
    // A skipped inner test also exits successfully, so the output must show one pass and no skip.
    EXPECT_THAT(r->out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << c.setup;
    EXPECT_THAT(r->out + r->err, ::testing::Not(::testing::HasSubstr("SKIPPED"))) << c.setup;
  }
}

}  // namespace
}  // namespace tolvo::agent
