// matrix provision in-process with a stub kubectl first on PATH that plays mas-cli: it keeps
// the users it registered, refuses existing ones as mas-cli does, and records every argument list.
#include "matrix/provision.h"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/credentials.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "matrix/commands.h"

namespace tolvo::matrix {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::TempDir;

using Call = std::vector<std::string>;

// The user name is the last argument of both sub-commands. MAS_FAIL_REGISTER, MAS_FAIL_TOKEN and
// MAS_NO_TOKEN name users for which that step goes wrong. Tokens are numbered by issue.
constexpr const char* kStub = R"(#!/bin/bash
{ printf '%s\0' "$@"; printf '\1'; } >> "$STUB_DIR/calls"
user="${@: -1}"
case "$*" in
  *" register-user "*)
    if [[ " $MAS_FAIL_REGISTER " == *" $user "* ]]; then echo "  pod not found  " >&2; exit 3; fi
    if grep -qx -- "$user" "$STUB_DIR/users" 2>/dev/null; then
      echo "registering $user"; echo "Error: User already exists" >&2; exit 1
    fi
    echo "$user" >> "$STUB_DIR/users"; echo "registered $user"; exit 0 ;;
  *" issue-compatibility-token "*)
    if [[ " $MAS_FAIL_TOKEN " == *" $user "* ]]; then echo "error: user not found" >&2; exit 1; fi
    if [[ " $MAS_NO_TOKEN " == *" $user "* ]]; then echo "  Compatibility token: NONE"; exit 0; fi
    n=$(( $(cat "$STUB_DIR/issued" 2>/dev/null || echo 0) + 1 )); echo $n > "$STUB_DIR/issued"
    echo "Compatibility token for $user:" >&2
    echo "mct_${user//-/_}_$n"; echo "mct_notThisOne"; exit 0 ;;
esac
exit 64
)";

// The same captured-run record as in the messaging tests. error() is empty on success, so failure
// messages can be compared directly.
struct CommandRun {
  Status status;
  std::string out, err;
  std::string error() const { return status ? "" : status.error().message(); }
};

class MatrixProvision : public ::testing::Test {
 protected:
  MatrixProvision() {
    // The kubectl script is made executable, so a PATH lookup finds it and runs it.
    const auto stub = stubDir.write("bin/kubectl", kStub);
    ::chmod(stub.c_str(), 0755);
  }

  TempDir stubDir;
  TempDir home;
  // The script's directory comes first on PATH. HOME points to an empty directory and
  // TOLVO_CREDENTIALS_PATH is unset, so a save writes HOME/.config/tolvo/credentials.json. The
  // MAS_* variables are empty, so no user fails.
  ScopedEnv env{{"PATH", (stubDir.path() / "bin").string() + ":" + std::getenv("PATH")},
                {"STUB_DIR", stubDir.str()},
                {"HOME", home.str()},
                {"TOLVO_CREDENTIALS_PATH", std::nullopt},
                {"MAS_FAIL_REGISTER", ""},
                {"MAS_FAIL_TOKEN", ""},
                {"MAS_NO_TOKEN", ""}};

  std::string credentialsFile() const {
    return (home.path() / ".config" / "tolvo" / "credentials.json").string();
  }

  // Runs "matrix provision" in-process with the given flags and empty standard input, capturing
  // both output streams.
  CommandRun provision(std::vector<std::string> flags) {
    cli::Command root("tolvo", "KOBU tolvo monorepo toolkit");
    addCommands(root);
    std::vector<std::string> args = {"matrix", "provision"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::ostringstream out, err;
    std::istringstream in;
    CommandRun run;
    run.status = cli::execute(root, args, out, err, in);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  // Each call is logged as its arguments, each followed by NUL, then a \1 byte. For example,
  // "a\0b\0\1" splits into the record "a\0b\0", then into ["a","b",""], and the last empty part is
  // dropped.
  std::vector<Call> calls() const {
    std::vector<Call> list;
    if (!std::filesystem::exists(stubDir.path() / "calls")) return list;
    for (const auto& record : base::split(stubDir.read("calls"), "\x01")) {
      // The text after the final \1 is empty and is skipped.
      if (record.empty()) continue;
      Call call = base::split(record, std::string_view("\0", 1));
      call.pop_back();  // after the last terminator
      list.push_back(std::move(call));
    }
    return list;
  }
};

// The argument list masExec builds, without the program name, since the script logs "$@" and not
// $0.
Call mas(const std::string& ns, std::vector<std::string> own) {
  Call call = {"exec", "-n", ns, "deployment/matrix-matrix-authentication-service", "--", "mas-cli",
               "manage"};
  call.insert(call.end(), own.begin(), own.end());
  return call;
}
Call registerUser(const std::string& ns, const std::string& display, const std::string& user) {
  return mas(ns, {"register-user", "--yes", "--no-admin", "--display-name", display, user});
}
Call issueToken(const std::string& ns, const std::string& user) {
  return mas(ns, {"issue-compatibility-token", user});
}

TEST_F(MatrixProvision, SlotsThenDispatcherWithExactCallsAndTable) {
  // The users file already holds claude-ops-my-slot, so that registration reports "User already
  // exists" and its row shows CREATED "no".
  stubDir.write("users", "claude-ops-my-slot\n");
  // --dispatcher given between two slots is still provisioned last. "--format yaml" falls back to
  // the table, and the positional arguments are ignored.
  auto r = provision({"--operator", "ops", "--slot", "tolvo-slot-3", "--dispatcher", "--slot",
                      "my-slot", "--namespace", "mx", "--homeserver", "https://kobu.test/",
                      "--format", "yaml", "positional", "ignored"});
  ASSERT_TRUE(r.status) << r.err;
  // Tokens are numbered by issue across the run (1, 2, 3); the second token-shaped line,
  // "mct_notThisOne", is never taken.
  EXPECT_THAT(calls(), ElementsAre(registerUser("mx", "Claude OPS-3", "claude-ops-3"),
                                   issueToken("mx", "claude-ops-3"),
                                   registerUser("mx", "Claude (my-slot)", "claude-ops-my-slot"),
                                   issueToken("mx", "claude-ops-my-slot"),
                                   registerUser("mx", "Claude OPS Dispatcher", "claude-ops-dispatcher"),
                                   issueToken("mx", "claude-ops-dispatcher")));
  // Widths are minimums: the dispatcher's long user name pushes its row to the right.
  EXPECT_EQ(r.out,
            "SLOT                 USERNAME             CREATED  MXID                                          TOKEN\n" +
                std::string(120, '-') + "\n" +
                "tolvo-slot-3         claude-ops-3         yes      @claude-ops-3:kobu.test/                      mct_claude_ops_3_1\n"
                "my-slot              claude-ops-my-slot   no       @claude-ops-my-slot:kobu.test/                mct_claude_ops_my_slot_2\n"
                "tolvo-dispatcher     claude-ops-dispatcher yes      @claude-ops-dispatcher:kobu.test/             mct_claude_ops_dispatcher_3\n");
  EXPECT_EQ(r.err, "");
  // Without --save nothing is written, even though every account succeeded.
  EXPECT_FALSE(std::filesystem::exists(credentialsFile())) << "written without --save";
}

TEST_F(MatrixProvision, LegacyNamesAndJSONWithARepeatedSlot) {
  // The same slot given twice is provisioned twice. The second registration finds the user
  // (created false) but still gets a new token, numbered 2.
  auto r = provision({"--agent", "qwen", "--slot", "tolvo-slot-1", "--slot", "tolvo-slot-1",
                      "--homeserver", "http://kobu.test", "--format", "json"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_THAT(calls(), ElementsAre(registerUser("matrix", "Qwen (tolvo-slot-1)", "tolvo-slot-1-bot"),
                                   issueToken("matrix", "tolvo-slot-1-bot"),
                                   registerUser("matrix", "Qwen (tolvo-slot-1)", "tolvo-slot-1-bot"),
                                   issueToken("matrix", "tolvo-slot-1-bot")));
  EXPECT_EQ(r.out, R"([
  {
    "slot": "tolvo-slot-1",
    "username": "tolvo-slot-1-bot",
    "mxid": "@tolvo-slot-1-bot:kobu.test",
    "token": "mct_tolvo_slot_1_bot_1",
    "created": true
  },
  {
    "slot": "tolvo-slot-1",
    "username": "tolvo-slot-1-bot",
    "mxid": "@tolvo-slot-1-bot:kobu.test",
    "token": "mct_tolvo_slot_1_bot_2",
    "created": false
  }
]
)");
}

TEST_F(MatrixProvision, FailuresStopTheRunAndPrintNothing) {
  const std::string three[] = {"--operator", "ops", "--slot", "tolvo-slot-1", "--slot",
                               "tolvo-slot-2", "--slot", "tolvo-slot-3", "--save"};
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string failRegister, failToken, noToken;
    std::string error;
    size_t calls;
    std::vector<std::string> saved;  // credentials keys afterwards
  } cases[] = {
      {"nothing to do", {"--operator", "ops"}, "", "", "", "at least one --slot or --dispatcher is required", 0, {}},
      {"dispatcher alone", {"--dispatcher"}, "", "", "", "--dispatcher requires --operator", 0, {}},
      {"empty agent", {"--agent", "", "--slot", "s-1"}, "", "", "", "--agent must not be empty", 0, {}},
      {"second of three refused",
       {std::begin(three), std::end(three)},
       "claude-ops-2", "", "",
       "slot tolvo-slot-2: register \"claude-ops-2\": register-user \"claude-ops-2\": exit status 3\n"
       "pod not found",
       3, {"tolvo-slot-1"}},
      {"second of three gets no token",
       {std::begin(three), std::end(three)},
       "", "claude-ops-2", "",
       "slot tolvo-slot-2: issue token for \"claude-ops-2\": issue-compatibility-token "
       "\"claude-ops-2\": exit status 1\nerror: user not found",
       4, {"tolvo-slot-1"}},
      {"token missing from the output",
       {"--operator", "ops", "--slot", "tolvo-slot-1"},
       "", "", "claude-ops-1",
       "slot tolvo-slot-1: issue token for \"claude-ops-1\": issue-compatibility-token "
       "\"claude-ops-1\": no compatibility token found in output\nCompatibility token: NONE",
       2, {}},
      {"dispatcher refused",
       {"--operator", "ops", "--slot", "tolvo-slot-1", "--dispatcher", "--save"},
       "claude-ops-dispatcher", "", "",
       "dispatcher: register \"claude-ops-dispatcher\": register-user \"claude-ops-dispatcher\": "
       "exit status 3\npod not found",
       3, {"tolvo-slot-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The credentials directory and the call log are cleared so each case counts only its own
    // calls and saves.
    std::filesystem::remove_all(home.path() / ".config");
    std::filesystem::remove(stubDir.path() / "calls");
    // Only the user named in each failure variable is affected.
    ScopedEnv mas{{"MAS_FAIL_REGISTER", c.failRegister},
                  {"MAS_FAIL_TOKEN", c.failToken},
                  {"MAS_NO_TOKEN", c.noToken}};
    auto r = provision(c.flags);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(calls().size(), c.calls);
    auto saved = agent::loadAllCredentials();
    ASSERT_TRUE(saved) << saved.error().message();
    std::vector<std::string> keys;
    for (const auto& [key, creds] : *saved) {
      keys.push_back(key);
      // Only slot 1's account is ever saved in these cases. Its token number varies because the
      // issue counter carries over from earlier cases.
      EXPECT_EQ(creds.MatrixMXID, "@claude-ops-1:kobu.dev");
      EXPECT_THAT(creds.MatrixToken, StartsWith("mct_claude_ops_1_"));
    }
    EXPECT_EQ(keys, c.saved);
  }
}

TEST_F(MatrixProvision, WithoutKubectlTheFirstSlotFails) {
  // PATH holds only the empty home directory, so spawning kubectl fails before any output exists.
  // The message therefore ends with a newline and an empty trimmed output.
  ScopedEnv noKubectl{{"PATH", home.str()}};
  auto r = provision({"--slot", "tolvo-slot-1"});
  EXPECT_EQ(r.error(),
            "slot tolvo-slot-1: register \"tolvo-slot-1-bot\": register-user \"tolvo-slot-1-bot\": "
            "exec: \"kubectl\": executable file not found in $PATH\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(MatrixProvision, SaveMergesIntoTheCredentialsFile) {
  home.write(".config/tolvo/credentials.json", R"({
  "tolvo-slot-1": {"forgejo_token": "fj-1", "forgejo_username": "claude-ops-1", "matrix_token": "old"},
  "tolvo-slot-9": {"forgejo_token": "fj-9", "note": {"kept": true}}
})");
  // The merge keeps the unrelated fields and the whole tolvo-slot-9 entry, replaces the old
  // matrix_token and adds matrix_mxid. The dispatcher's token is 2 because it was issued second.
  auto r = provision({"--operator", "ops", "--slot", "tolvo-slot-1", "--dispatcher", "--save"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.read(".config/tolvo/credentials.json"), R"({
  "tolvo-dispatcher": {
    "matrix_token": "mct_claude_ops_dispatcher_2",
    "matrix_mxid": "@claude-ops-dispatcher:kobu.dev"
  },
  "tolvo-slot-1": {
    "forgejo_token": "fj-1",
    "forgejo_username": "claude-ops-1",
    "matrix_token": "mct_claude_ops_1_1",
    "matrix_mxid": "@claude-ops-1:kobu.dev"
  },
  "tolvo-slot-9": {
    "forgejo_token": "fj-9",
    "note": {
      "kept": true
    }
  }
}
)");
}

TEST_F(MatrixProvision, AFailedSaveIsAWarningAndTheRunGoesOn) {
  // A file that is not JSON makes every save fail.
  home.write(".config/tolvo/credentials.json", "{not json");
  auto r = provision({"--operator", "ops", "--slot", "tolvo-slot-1", "--dispatcher", "--save"});
  ASSERT_TRUE(r.status) << r.err;
  // All four mas-cli calls still happen, because a failed save does not stop the run.
  EXPECT_EQ(calls().size(), 4u);
  const std::string parsing = ": parsing " + credentialsFile() + ": ";
  auto lines = base::split(r.err, "\n");
  // Two warning lines, each ending in a newline, leave an empty third part after the split.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_THAT(lines[0], StartsWith("warning: could not save credentials for tolvo-slot-1" + parsing));
  EXPECT_THAT(lines[1], StartsWith("warning: could not save credentials for tolvo-dispatcher" + parsing));
  EXPECT_EQ(lines[2], "");
  EXPECT_THAT(r.out, StartsWith("SLOT "));
  // The damaged file is left unchanged.
  EXPECT_EQ(home.read(".config/tolvo/credentials.json"), "{not json") << "a damaged file is left alone";
}

TEST(CompatibilityToken, FirstMatchOfTheTokenForm) {
  struct Case {
    std::string output, token;
  } cases[] = {
      {"Issued: mct_Ab9_z0 for claude\nmct_second", "mct_Ab9_z0"},
      {"xyzmct_Q", "mct_Q"},        // the match may start inside a word
      {"abcd_e", "bcd_e"},
      {"MCT_abc mct_ mc_x ab1_x", ""},  // upper case, nothing after "_", short or non-letter prefix
      {"token=syt_dGVzdA-rest", "syt_dGVzdA"},
      {"", ""},
  };
  // Each case checks the leftmost greedy match of three lower-case letters, "_" and word
  // characters, or "" when no such match exists.
  for (const auto& c : cases) EXPECT_EQ(findCompatibilityToken(c.output), c.token) << c.output;
}

}  // namespace
}  // namespace tolvo::matrix
