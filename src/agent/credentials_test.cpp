/*
 * Tests credential storage and token lookup, each in a fresh temporary home with the credential
 * path, slot and token variables unset, so results depend only on the files a test writes. They
 * check where the file lives, its exact bytes after saves, how partial updates merge with extra
 * keys and other slots, and that damaged files fail and stay untouched. Others check that
 * concurrent saves lose nothing, how tea's config is matched, and the order in which each resolver
 * consults its sources.
 */
#include "agent/credentials.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"

namespace tolvo::agent {
namespace {

using testing::ScopedEnv;

// If stat fails, st stays zeroed and the result is 0.
int modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Only the permission bits are compared, so 0700 and 0600 can be checked directly.
  return st.st_mode & 0777;
}

// A home folder of our own, outside any slot, with no token variables set.
class Credentials : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ exists before env_ reads home_.str().
  // std::nullopt marks a variable to be unset.
  Credentials()
      : env_{{"HOME", home_.str()},
             {"TOLVO_CREDENTIALS_PATH", std::nullopt},
             {"TOLVO_SLOT", std::nullopt},
             {"FORGEJO_TOKEN", std::nullopt},
             {"MATRIX_TOKEN", std::nullopt},
             {"MATRIX_BOT_TOKEN", std::nullopt}} {}
  // Path relative to the temporary home, matching the default credentialsPath.
  std::string file() const { return home_.read(".config/tolvo/credentials.json"); }

  testing::TempDir home_;
  ScopedEnv env_;
};

TEST_F(Credentials, PathFromEnvironmentOrHome) {
  EXPECT_EQ(credentialsPath(), home_.str() + "/.config/tolvo/credentials.json");
  ScopedEnv env{{"TOLVO_CREDENTIALS_PATH", "/elsewhere/c.json"}};
  EXPECT_EQ(credentialsPath(), "/elsewhere/c.json");
  // An empty TOLVO_CREDENTIALS_PATH is ignored, and an empty HOME leaves a relative path.
  ScopedEnv noHome{{"TOLVO_CREDENTIALS_PATH", ""}, {"HOME", ""}};
  EXPECT_EQ(credentialsPath(), ".config/tolvo/credentials.json");
}

TEST_F(Credentials, MissingFileIsEmptyAndSaveCreatesPrivateFile) {
  auto all = loadAllCredentials();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());

  // Saving with every argument empty still creates the slot's entry, as {}.
  ASSERT_TRUE(saveSlotCredentials("tolvo-slot-1", "", "", "", ""));
  EXPECT_EQ(file(), "{\n  \"tolvo-slot-1\": {}\n}\n");
  // The new directory is 0700 and the new file 0600.
  EXPECT_EQ(modeOf(home_.path() / ".config/tolvo"), 0700);
  EXPECT_EQ(modeOf(home_.path() / ".config/tolvo/credentials.json"), 0600);

  // An existing file keeps its mode.
  ::chmod((home_.path() / ".config/tolvo/credentials.json").c_str(), 0640);
  // The second save sets only the non-empty fields and keeps the mode changed to 0640.
  ASSERT_TRUE(saveSlotCredentials("tolvo-slot-1", "t", "u", "", ""));
  EXPECT_EQ(modeOf(home_.path() / ".config/tolvo/credentials.json"), 0640);
  EXPECT_EQ(file(),
            "{\n  \"tolvo-slot-1\": {\n    \"forgejo_token\": \"t\",\n    \"forgejo_username\": \"u\"\n  }\n}\n");
}

TEST_F(Credentials, MergeKeepsExtraKeysAndOtherSlots) {
  // slot-2 is written first and carries extras in unsorted order; the trailing words after the
  // JSON are never read.
  home_.write(".config/tolvo/credentials.json", R"({
    "tolvo-slot-2": {"matrix_mxid": "@b:s", "forgejo_token": "f2", "zz": [1, 2]},
    "tolvo-slot-1": {"forgejo_token": "f1", "note": {"owner": "ops", "n": 3}}
  } trailing text is not read)");
  ASSERT_TRUE(saveSlotCredentials("tolvo-slot-1", "", "", "m1", "@a:s"));
  // Slots come out sorted, and entries with extras list all keys alphabetically, nested objects
  // included.
  EXPECT_EQ(file(), R"({
  "tolvo-slot-1": {
    "forgejo_token": "f1",
    "matrix_mxid": "@a:s",
    "matrix_token": "m1",
    "note": {
      "n": 3,
      "owner": "ops"
    }
  },
  "tolvo-slot-2": {
    "forgejo_token": "f2",
    "matrix_mxid": "@b:s",
    "zz": [
      1,
      2
    ]
  }
}
)");
  auto all = loadAllCredentials();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["tolvo-slot-1"].MatrixToken, "m1");
  // Only "note" is an extra; the named keys are not duplicated into it.
  EXPECT_EQ((*all)["tolvo-slot-1"].extra.size(), 1u);
}

TEST_F(Credentials, NamedKeysInFixedOrderWithoutExtras) {
  // With no extras matrix_token precedes matrix_mxid, which is the fixed order, not alphabetical.
  ASSERT_TRUE(saveSlotCredentials("s", "ft", "fu", "mt", "mx"));
  EXPECT_EQ(file(), "{\n  \"s\": {\n    \"forgejo_token\": \"ft\",\n    \"forgejo_username\": \"fu\",\n"
                    "    \"matrix_token\": \"mt\",\n    \"matrix_mxid\": \"mx\"\n  }\n}\n");
}

TEST_F(Credentials, DamagedFileIsReportedAndNeverOverwritten) {
  const std::string path = home_.str() + "/.config/tolvo/credentials.json";
  // Four damage kinds: truncated JSON, a top-level array, a field of the wrong type, and an entry
  // that is not an object.
  for (const char* damaged : {"{\"s\": ", "[1,2]", R"({"s": {"forgejo_token": 5}})", R"({"s": "x"})"}) {
    home_.write(".config/tolvo/credentials.json", damaged);
    auto all = loadAllCredentials();
    ASSERT_FALSE(all) << damaged;
    // rfind(prefix, 0) == 0 checks that the message starts with "parsing <path>: ".
    EXPECT_EQ(all.error().message().rfind("parsing " + path + ": ", 0), 0u) << all.error().message();
    // The save must fail, and the check below confirms the damaged bytes were not replaced.
    EXPECT_FALSE(saveSlotCredentials("s", "new", "", "", ""));
    EXPECT_EQ(file(), damaged);
  }
}

TEST_F(Credentials, ConcurrentSavesInOneProcessLoseNothing) {
  std::vector<std::thread> threads;
  // Eight threads each make two saves of different fields to their own slot. A save that worked
  // from a stale copy of the file would drop another slot or field.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      ASSERT_TRUE(saveSlotCredentials("tolvo-slot-" + std::to_string(i), "f" + std::to_string(i), "", "", ""));
      ASSERT_TRUE(saveSlotCredentials("tolvo-slot-" + std::to_string(i), "", "", "m" + std::to_string(i), ""));
    });
  for (auto& t : threads) t.join();
  auto all = loadAllCredentials();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((*all)["tolvo-slot-" + std::to_string(i)].ForgejoToken, "f" + std::to_string(i));
    EXPECT_EQ((*all)["tolvo-slot-" + std::to_string(i)].MatrixToken, "m" + std::to_string(i));
  }
}

TEST_F(Credentials, TeaConfiguration) {
  home_.write(".config/tea/config.yml", R"(logins:
  - name: noscheme
    url: forgejo.example.org
    token: never
  - name: first
    url: https://forgejo.example.org:3000/
    token: tok-1
    user: x
  - name: second
    url: https://forgejo.example.org
    token: tok-2
  - url: "https://[::1]:8443"
    token: v6
  - url: https://empty.example.org
    token: ""
  - url: https://empty.example.org
    token: later
preferences:
  editor: false
)");
  // tok-1, not tok-2, because the first matching login wins. Its :3000 port is ignored and the
  // scheme-less entry before it does not match.
  EXPECT_EQ(tokenFromTeaConfig("forgejo.example.org"), "tok-1");
  EXPECT_EQ(tokenFromTeaConfig("FORGEJO.example.org"), "");
  // A bracketed IPv6 url matches the bare host "::1".
  EXPECT_EQ(tokenFromTeaConfig("::1"), "v6");
  EXPECT_EQ(tokenFromTeaConfig("empty.example.org"), "");  // the first match wins, even empty
  EXPECT_EQ(tokenFromTeaConfig("other.org"), "");

  // Unterminated YAML, a scalar logins, a top-level list and a non-scalar url all yield "" rather
  // than an error.
  for (const char* broken : {"logins: [\n", "logins: 5\n", "- a\n- b\n", "logins:\n  - url: [1]\n"}) {
    home_.write(".config/tea/config.yml", broken);
    EXPECT_EQ(tokenFromTeaConfig("forgejo.example.org"), "") << broken;
  }
}

TEST_F(Credentials, LookupOrders) {
  home_.write(".config/tea/config.yml", "logins:\n  - url: https://h.example\n    token: tea-tok\n");
  home_.write(".config/tolvo/credentials.json",
              R"({"tolvo-slot-3": {"forgejo_token": "slot-f", "matrix_token": "slot-m"}})");

  // Outside any slot: environment, then tea.
  EXPECT_EQ(*resolveForgejoToken("h.example"), "tea-tok");
  EXPECT_EQ(*resolveToken("h.example"), "tea-tok");
  auto none = resolveToken("x.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
  none = resolveForgejoToken("x.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvo forgejo provision --save', or configure tea");
  none = resolveMatrixToken();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set MATRIX_BOT_TOKEN");

  {
    ScopedEnv bot{{"MATRIX_BOT_TOKEN", "bot"}};
    EXPECT_EQ(*resolveMatrixToken(), "bot");
  }
  // Inside a slot: its stored tokens come before tea and the bot token, not before the env.
  ScopedEnv slot{{"TOLVO_SLOT", "tolvo-slot-3"}, {"MATRIX_BOT_TOKEN", "bot"}};
  EXPECT_EQ(*resolveForgejoToken("h.example"), "slot-f");
  EXPECT_EQ(*resolveToken("h.example"), "tea-tok");  // the operator lookup ignores slots
  EXPECT_EQ(*resolveMatrixToken(), "slot-m");
  ScopedEnv env{{"FORGEJO_TOKEN", "env-f"}, {"MATRIX_TOKEN", "env-m"}};
  EXPECT_EQ(*resolveForgejoToken("h.example"), "env-f");
  EXPECT_EQ(*resolveToken("h.example"), "env-f");
  EXPECT_EQ(*resolveMatrixToken(), "env-m");
}

TEST_F(Credentials, DamagedFileMakesLookupsMoveOn) {
  home_.write(".config/tolvo/credentials.json", "{not json");
  ScopedEnv slot{{"TOLVO_SLOT", "tolvo-slot-3"}, {"MATRIX_BOT_TOKEN", "bot"}};
  // The unreadable file makes the slot lookup give nothing, so the bot token is used.
  EXPECT_EQ(*resolveMatrixToken(), "bot");
}

TEST(FirstEnv, SkipsBlankValuesAndTrims) {
  ScopedEnv env{{"TOLVO_T1", "  \t"}, {"TOLVO_T2", " slot-9 \n"}, {"TOLVO_T3", "other"}};
  // TOLVO_T1 is blank and skipped; TOLVO_T2 is trimmed to "slot-9" and stops the search before
  // TOLVO_T3.
  EXPECT_EQ(firstEnv({"TOLVO_UNSET_X", "TOLVO_T1", "TOLVO_T2", "TOLVO_T3"}), "slot-9");
  EXPECT_EQ(firstEnv({"TOLVO_UNSET_X", "TOLVO_T1"}), "");
}

}  // namespace
}  // namespace tolvo::agent
