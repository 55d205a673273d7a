// The cluster tools as the built program runs them: Loki over HTTP with a real signal to end
// --follow, and kubectl as a stub script first on PATH.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "e2e/tolvo_runner.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Reads until end of file and retries reads interrupted by a signal. Any other error ends the read
// with what was gathered so far.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  return text;
}

TEST(ToolsE2E, LogsFollowEndsWithStatusZeroOnSignalWhileLokiHangs) {
  // The same scenario runs once for each signal, with a new server and child each time.
  for (int sig : {SIGINT, SIGTERM}) {
    // Declared before the server, which waits for its handlers when it goes.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int served = 0;
    RecordingServer loki;
    loki.handle("/loki/api/v1/query_range", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      // The first poll (two seconds in) never answers until the test is over.
      if (served++ == 1) cv.wait_for(lock, 60s, [&] { return release; });
      res.set_content(R"({"data":{"result":[{"stream":{"pod":"p","container":"c"},)"
                      R"("values":[["1700000000000000000","hello\n"]]}]}})",
                      "application/json");
    });

    base::ProcessOptions options;
    options.argv = {TOLVO_BINARY, "logs", "-n", "agents", "-f", "--loki-url", loki.url()};
    auto child = base::ChildProcess::spawn(options, {base::Stdio::null, base::Stdio::pipe,
                                                     base::Stdio::pipe});
    ASSERT_TRUE(child) << child.error().message();
    // Two requests means the first answer was printed and the poll loop is waiting on Loki.
    ASSERT_TRUE(loki.waitForRequests(2, 30s));
    (*child)->kill(sig);
    // Both pipes reach end of file only when the child exits, so these reads also wait for the
    // process to end.
    std::string out = readAll((*child)->stdoutFd());
    std::string err = readAll((*child)->stderrFd());
    auto result = (*child)->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0) << "signal " << sig << ": " << err;
    // Exactly one line: the first answer printed in [pod][container] form, and nothing from the
    // poll left hanging.
    EXPECT_EQ(out, "[p][c] hello\n");
    EXPECT_EQ(err, "");
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
}

TEST(ToolsE2E, LogsReportsLokiErrorsThroughTheEntryPoint) {
  RecordingServer loki;
  loki.answer("/loki/api/v1/query_range", {500, "too many outstanding requests\n"});
  auto r = runTolvo({"logs", "-n", "agents", "--loki-url", loki.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The error is printed before the usage text and again as the last line.
  EXPECT_THAT(r.err, StartsWith("Error: loki HTTP 500: too many outstanding requests\n"));
  EXPECT_THAT(r.err, HasSubstr("Usage:\n  tolvo logs [flags]"));
  EXPECT_THAT(r.err, EndsWith("\nloki HTTP 500: too many outstanding requests\n"));
}

// A kubectl that records its arguments and input next to itself, then plays the pod's part for
// `exec ... -- bash -c <script>` by running the script with kcadm.sh swapped for a recorder.
class KubectlStub : public ::testing::Test {
 protected:
  // The stub's positional checks follow the argv shape "-n ns exec pod -- bash -c script": $3 is
  // exec, and $6, $7 and $8 are bash, -c and the script. The script has the kcadm.sh path replaced
  // by the recorder under bin, so its calls are recorded instead of run.
  KubectlStub() {
    auto kubectl = dir.write("bin/kubectl",
                             "#!/bin/bash\n"
                             "d=$(dirname \"$0\")/..\n"
                             "printf '%s\\0' \"$@\" > \"$d/kubectl-args\"\n"
                             "if [ \"$1\" = apply ]; then cat > \"$d/kubectl-stdin\"; fi\n"
                             "if [ \"$3\" = exec ]; then\n"
                             "  exec \"$6\" \"$7\" \"${8//\\/opt\\/bitnami\\/keycloak\\/bin\\/kcadm.sh/$d/bin/kcadm.sh}\"\n"
                             "fi\n"
                             "exit \"${STUB_EXIT:-0}\"\n");
    // Appends each call's arguments, each ended by a NUL, followed by a \x01 byte, so separate
    // calls can be split apart later.
    auto kcadm = dir.write("bin/kcadm.sh",
                           "#!/bin/bash\n"
                           "printf '%s\\0' \"$@\" >> \"$(dirname \"$0\")/../kcadm-args\"\n"
                           "printf '\\1' >> \"$(dirname \"$0\")/../kcadm-args\"\n");
    ::chmod(kubectl.c_str(), 0755);
    ::chmod(kcadm.c_str(), 0755);
    // The stub directory comes first on PATH, so a bare `kubectl` resolves to the script.
    env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};
  }

  // Each recorded argument ends with NUL, so the split leaves an empty last element, which is
  // dropped: "a\0b\0" gives ["a","b",""] and then ["a","b"].
  std::vector<std::string> args(const std::string& file) {
    // The string_view is built with an explicit length of 1, because a bare "\0" would be read as
    // an empty string.
    auto list = base::split(dir.read(file), std::string_view("\0", 1));
    list.pop_back();
    return list;
  }

  TempDir dir;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(KubectlStub, SecretGenerateAppliesTheManifestOnStandardInput) {
  // {env} fills only TolvoOptions::env, leaving cwd and input empty.
  auto r = runTolvo({"secret", "generate", "experimental-myapp/db-creds", "--key", "password"},
                    {env});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(args("kubectl-args"), (std::vector<std::string>{"apply", "-f", "-"}));
  const std::string manifest = dir.read("kubectl-stdin");
  const std::string head =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db-creds\n"
      "  namespace: experimental-myapp\ntype: Opaque\nstringData:\n  password: \"";
  ASSERT_THAT(manifest, StartsWith(head));
  ASSERT_THAT(manifest, EndsWith("\"\n"));
  // Takes the value between the opening quote and the closing "\"\n": its length is the manifest
  // size minus the head and those 2 bytes.
  const std::string value = manifest.substr(head.size(), manifest.size() - head.size() - 2);
  EXPECT_EQ(value.size(), 43u);
  EXPECT_EQ(value.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << value;
  EXPECT_THAT(r.out, StartsWith("\nSecret experimental-myapp/db-creds applied. Jsonnet snippet:\n"));
  // The generated value appears only in the manifest on standard input, never in the command's
  // output.
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(value)));
}

TEST_F(KubectlStub, SecretGrantTakesValuesFromStandardInput) {
  auto r = runTolvo({"secret", "grant", "experimental-a/s", "--key", "a", "--key", "b"},
                    {env, "", "one\r\ntw\"o"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("kubectl-stdin"),
            "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  namespace: experimental-a\n"
            "type: Opaque\nstringData:\n  a: \"one\"\n  b: \"tw\\\"o\"\n");
  // The prompts go to standard error without newlines, one per key, in flag order.
  EXPECT_EQ(r.err, "Value for \"a\": Value for \"b\": ");
  EXPECT_EQ(r.out, "Secret experimental-a/s applied with key(s): a, b\n");
}

TEST_F(KubectlStub, SecretRefusesOtherNamespacesWithoutRunningKubectl) {
  auto r = runTolvo({"secret", "generate", "prod/db", "--key", "k"}, {env});
  EXPECT_EQ(r.status, 1);
  const std::string message =
      "namespace \"prod\" does not begin with \"experimental-\"; this command is restricted to "
      "experimental namespaces (see CLAUDE.md)";
  EXPECT_THAT(r.err, StartsWith("Error: " + message + "\n"));
  EXPECT_THAT(r.err, EndsWith("\n" + message + "\n"));
  // No kubectl-args file exists, so the namespace check ran before any kubectl call.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kubectl-args"));
}

TEST_F(KubectlStub, SecretApplyFailure) {
  // The stub kubectl exits with STUB_EXIT, so apply fails with status 1.
  env.emplace_back("STUB_EXIT", "1");
  auto r = runTolvo({"secret", "grant", "experimental-a/s", "--key", "k"}, {env, "", "v\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("\nkubectl apply: exit status 1\n"));
  EXPECT_EQ(r.out, "");
}

TEST_F(KubectlStub, KeycloakValuesReachKcadmAsSingleArguments) {
  auto r = runTolvo({"keycloak", "add-user", "--email", "o'brien@example.com", "--first-name",
                     "Conan", "--last-name", "O'Brien", "--realm", "team realm; touch pwned",
                     "--workload", "pod/keycloak-0"},
                    {env, dir.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user o'brien@example.com created in realm team realm; touch pwned\n");
  auto kubectl = args("kubectl-args");
  // Seven fixed arguments plus the bash script as the eighth.
  ASSERT_EQ(kubectl.size(), 8u);
  EXPECT_EQ(std::vector(kubectl.begin(), kubectl.begin() + 7),
            (std::vector<std::string>{"-n", "authentication", "exec", "pod/keycloak-0", "--",
                                      "bash", "-c"}));
  auto calls = base::split(dir.read("kcadm-args"), "\x01");
  ASSERT_EQ(calls.size(), 3u);  // two calls and what follows the last marker
  // The explicit lengths keep the embedded NULs: "-r" (2) + NUL + "team realm; touch pwned" (23) +
  // NUL = 27. The realm arrived as one argument after -r.
  EXPECT_THAT(calls[1], HasSubstr(std::string("-r\0team realm; touch pwned\0", 27)));
  EXPECT_THAT(calls[1], HasSubstr(std::string("lastName=O'Brien\0", 17)));
  EXPECT_THAT(calls[1], HasSubstr(std::string("email=o'brien@example.com\0", 26)));
  // No pwned file exists, so the semicolon in the realm was never run as a command.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

}  // namespace
}  // namespace tolvo::testing
