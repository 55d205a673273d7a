/*
 * Tests add-user at two levels. addUser dispatches real arguments through the full tolvo tree,
 * with kubectl replaced by a lambda that records its arguments and returns a chosen Status, so
 * parsing, defaults and messages are checked without a cluster. KcadmStub instead runs the
 * generated script in a real bash, with kcadm.sh replaced by a stub. This shows that each value
 * arrives as one unchanged argument and that nothing inside a value is executed.
 */
#include "tools/keycloak.h"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "fakes/tempdir.h"
#include "tools/commands.h"

namespace tolvo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// status is what cli::execute returned, and out and err are what the command wrote to its streams.
struct Run {
  Status status;
  std::string out, err;
  std::vector<std::vector<std::string>> calls;  // kubectl's arguments, one list per call
};

// `tolvo keycloak add-user ...` in-process with kubectl recorded (and answering `result`).
Run addUser(const std::vector<std::string>& flags, Status result = {}) {
  Run run;
  cli::Command root("tolvo", "test tree");
  addCommands(root);
  // Replacing only the run callback keeps the flags declared by addCommands, so parsing and
  // defaults are the real ones.
  root.child("keycloak")->child("add-user")->run(keycloakAddUserCommand(
      [&](const std::optional<std::string>& input, const std::vector<std::string>& args) {
        EXPECT_FALSE(input.has_value()) << "kubectl exec gets no input";
        run.calls.push_back(args);
        return result;
      }));
  std::vector<std::string> args = {"keycloak", "add-user"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::ostringstream out, err;
  std::istringstream in;
  run.status = cli::execute(root, args, out, err, in);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(KeycloakAddUser, RunsKcadmInThePodWithDefaults) {
  // The trailing words are accepted and ignored, since add-user declares no argument rule.
  auto r = addUser({"--email", "jane@gmail.com", "ignored", "words"});
  ASSERT_TRUE(r.status) << r.err;
  ASSERT_EQ(r.calls.size(), 1u);
  // Empty first and last names are still sent, quoted as '', so kcadm gets firstName= and
  // lastName= with empty values.
  EXPECT_THAT(
      r.calls[0],
      ElementsAre("-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c",
                  "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config"
                  " --server http://localhost:8080 --realm master --user keycloak"
                  " --password \"$KEYCLOAK_ADMIN_PASSWORD\""
                  " && /opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config"
                  " -r 'kube' -s email='jane@gmail.com' -s username='jane@gmail.com'"
                  " -s enabled=true -s emailVerified=true -s firstName='' -s lastName=''"));
  EXPECT_EQ(r.out, "user jane@gmail.com created in realm kube\n");
}

TEST(KeycloakAddUser, TargetFlagsPickTheWorkload) {
  auto r = addUser({"--email", "a@b.c", "--namespace", "auth2", "--workload", "pod/keycloak-0",
                    "--realm", "other"});
  ASSERT_TRUE(r.status) << r.err;
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_THAT(std::vector(r.calls[0].begin(), r.calls[0].begin() + 7),
              ElementsAre("-n", "auth2", "exec", "pod/keycloak-0", "--", "bash", "-c"));
  EXPECT_EQ(r.out, "user a@b.c created in realm other\n");
}

TEST(KeycloakAddUser, FailuresPrintNoSuccessLine) {
  // No --email: the check in runKeycloakAddUser rejects it, not the flag parser, and kubectl is
  // never called.
  auto r = addUser({"--first-name", "Jane"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "--email is required");
  EXPECT_TRUE(r.calls.empty());

  // kcadm refusing a user that exists makes kubectl exit non-zero.
  r = addUser({"--email", "a@b.c"}, fail("exit status 1"));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "kubectl exec failed: exit status 1");
  EXPECT_EQ(r.calls.size(), 1u);
  // The success line is written only after the runner succeeds, so a failed exec leaves standard
  // output empty.
  EXPECT_EQ(r.out, "");
}

// The script run by a real bash, with kcadm.sh swapped for a stub that writes each argument it
// gets, NUL-terminated, and one \x01 per call. The pod's shell sees what this bash sees.
class KcadmStub : public ::testing::Test {
 protected:
  KcadmStub() {
    stub = dir.write("kcadm.sh",
                     "#!/bin/bash\n"
                     "{ printf '%s\\0' \"$@\"; printf '\\1'; } >> \"$KCADM_LOG\"\n"
                     "[ \"$1\" = config ] && [ -n \"$FAIL_LOGIN\" ] && exit 1\n"
                     "exit 0\n")
               .string();
    ::chmod(stub.c_str(), 0755);
  }

  // Runs the script in `cwd` (where a stray `touch` would show) and returns the calls.
  std::vector<std::vector<std::string>> runScript(const KeycloakUser& user,
                                                  bool failLogin = false) {
    std::string script = keycloakAddUserScript(user);
    // Every occurrence is replaced, because the script names kcadm.sh twice: once to log in and
    // once to create.
    for (size_t at; (at = script.find(kKcadmPath)) != std::string::npos;) {
      script.replace(at, std::string_view(kKcadmPath).size(), stub);
    }
    const std::string log = (dir.path() / "calls").string();
    std::filesystem::remove(log);
    base::ProcessOptions options;
    options.argv = {"bash", "-c", script};
    options.cwd = dir.str();
    options.extraEnv = {{"KCADM_LOG", log},
                        {"KEYCLOAK_ADMIN_PASSWORD", "p w'd;$(x)"},
                        {"FAIL_LOGIN", failLogin ? "1" : ""}};
    auto result = base::runProcess(options);
    // A failed login must make bash exit non-zero, because && stops the chain there.
    EXPECT_TRUE(result && result->success() == !failLogin) << (result ? result->err : "");
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : base::split(dir.read("calls"), "\x01")) {
      if (call.empty()) continue;
      // The separator is built with an explicit length of one, because "\0" alone would give an
      // empty string_view.
      auto args = base::split(call, std::string_view("\0", 1));
      args.pop_back();  // after the last terminator
      calls.push_back(args);
    }
    return calls;
  }

  testing::TempDir dir;
  std::string stub;
};

TEST_F(KcadmStub, EveryValueArrivesAsOneArgument) {
  // The fields mix quotes, blanks, backslashes, a newline, a glob, command substitutions and && so
  // that any value left unquoted would split into several arguments or run touch in the working
  // directory.
  const std::vector<KeycloakUser> users = {
      {"o'brien@example.com", "Seán", "O'Brien", "kube"},
      {"x@y.z", "", "", "my realm; touch pwned"},
      {"$(touch pwned)@x.y", "`touch pwned`", "a\"b\\c'' ' \n*", "r'; touch pwned; echo '"},
      {"'", "''", "\\'", "&& touch pwned ||"},
  };
  for (const auto& u : users) {
    auto calls = runScript(u);
    ASSERT_EQ(calls.size(), 2u) << u.realm;
    EXPECT_THAT(calls[0],
                ElementsAre("config", "credentials", "--config", "/tmp/kcadm.config", "--server",
                            "http://localhost:8080", "--realm", "master", "--user", "keycloak",
                            "--password", "p w'd;$(x)"));
    EXPECT_THAT(calls[1], ElementsAreArray(std::vector<std::string>{
                              "create", "users", "--config", "/tmp/kcadm.config", "-r", u.realm,
                              "-s", "email=" + u.email, "-s", "username=" + u.email, "-s",
                              "enabled=true", "-s", "emailVerified=true", "-s",
                              "firstName=" + u.firstName, "-s", "lastName=" + u.lastName}));
    // pwned could appear only if some part of a value had been run as a command.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  }
}

TEST_F(KcadmStub, CreationRunsOnlyAfterALogin) {
  auto calls = runScript({"a@b.c", "", "", "kube"}, /*failLogin=*/true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at(0), "config");
}

TEST(ShellQuote, ReadsBackAsTheSameWord) {
  // An empty value still becomes '', so kcadm receives an empty argument rather than none.
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("O'Brien"), "'O'\\''Brien'");
  EXPECT_EQ(shellQuote("a b;$c"), "'a b;$c'");
}

}  // namespace
}  // namespace tolvo::tools
