// forgejo provision and forgejo mirror-repo in-process against an HTTPS fake Forgejo that keeps
// its users: the exact admin calls, the outputs, the saved credentials and the failure rules.
#include "forgejo/provision.h"

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/credentials.h"
#include "base/json.h"
#include "cli/command.h"
#include "fakes/fake_forgejo.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "forgejo/commands.h"
#include "forgejo/mirror.h"

namespace tolvo::forgejo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeForgejo;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;

// Result of one in-process run: the command's status and what it wrote to stdout and stderr.
// error() gives "" on success, so a test can compare the message directly against the text it
// expects.
struct CommandRun {
  Status status;
  std::string out;
  std::string err;
  std::string error() const { return status ? "" : status.error().message(); }
};

// Requires exactly 32 characters, each passing isalnum. The cast to unsigned char matters because
// isalnum is undefined for negative char values.
bool alphanumeric32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The admin side of a Forgejo server: users with passwords, tokens made by logging in, and
// collaborator grants. An override answers one "METHOD path" with a fixed status and body.
class AdminServer {
 public:
  // Handles the users collection. GET answers a search, and any other method is taken as a
  // creation that stores the password sent and answers 201. overridden() is called before the
  // lock_guard because it takes mu_ itself, and std::mutex would deadlock if locked twice.
  explicit AdminServer(FakeForgejo& forgejo) : forgejo_(forgejo) {
    forgejo_.handle("/api/v1/admin/users", [this](const httplib::Request& req, httplib::Response& res) {
      if (overridden(req, res)) return;
      std::lock_guard lock(mu_);
      if (req.method == "GET") {
        // Forgejo's search matches parts of names, so near names come back too.
        base::Json list = base::Json::array();
        for (const auto& [login, password] : users_) {
          // Substring match: a search for "claude-ops-1" also returns "claude-ops-10". The client
          // therefore has to compare logins exactly.
          if (login.find(req.get_param_value("search")) != std::string::npos) {
            list.push_back({{"id", 1}, {"login", login}, {"email", login + "@x"}});
          }
        }
        res.set_content(list.dump(), "application/json");
        return;
      }
      auto body = base::parseJSON(req.body);
      // The stored password is the creation one. Because the token route checks against the stored
      // password, a token request made before the PATCH would get a 401.
      const std::string login = (*body)["username"];
      users_[login] = (*body)["password"];
      res.status = 201;
      res.set_content(R"({"id":9,"login":")" + login + "\"}", "application/json");
    });
  }

  // The fixed "old-password" lets a test see that provisioning replaced it with a fresh one.
  void addUser(const std::string& login) {
    std::lock_guard lock(mu_);
    users_[login] = "old-password";
  }
  // count() is checked before operator[] so that asking about an unknown login returns "" without
  // adding an entry.
  std::string password(const std::string& login) {
    std::lock_guard lock(mu_);
    return users_.count(login) ? users_[login] : "";
  }

  // Routes for the calls that carry the user name in the path.
  void expectUser(const std::string& login) {
    // These routes exist only for logins registered here, so each test must call expectUser for
    // every account it provisions. Any method on this path replaces the password with the one in
    // the body.
    forgejo_.handle("/api/v1/admin/users/" + login, [this, login](const httplib::Request& req, httplib::Response& res) {
      if (overridden(req, res)) return;
      std::lock_guard lock(mu_);
      users_[login] = (*base::parseJSON(req.body))["password"];
      res.set_content(R"({"login":")" + login + "\"}", "application/json");
    });
    forgejo_.handle("/api/v1/users/" + login + "/tokens", [this, login](const httplib::Request& req, httplib::Response& res) {
      if (overridden(req, res)) return;
      std::lock_guard lock(mu_);
      // A token is granted only for Basic credentials that match the password last stored. This
      // proves the client logs in with the same password it just set.
      if (req.get_header_value("Authorization") != basicAuthorization(login, users_[login])) {
        res.status = 401;
        res.set_content(R"({"message":"user's password is invalid"})", "application/json");
        return;
      }
      res.status = 201;
      // The sha1 is "sha-<login>", so the outputs show which account each token came from.
      res.set_content(R"({"id":3,"name":"n","sha1":"sha-)" + login + R"(","token_last_eight":"x"})",
                      "application/json");
    });
  }

  // Answers a fixed status with no body. The status is captured by value so that each repo/user
  // pair keeps its own answer.
  void expectGrant(const std::string& repo, const std::string& login, int status) {
    forgejo_.handle("/api/v1/repos/" + repo + "/collaborators/" + login,
                    [this, status](const httplib::Request& req, httplib::Response& res) {
                      if (overridden(req, res)) return;
                      res.status = status;
                    });
  }

  // Setting status 0 disables an override without erasing it, because overridden() treats 0 as
  // absent.
  void override(const std::string& methodAndPath, int status, std::string body) {
    std::lock_guard lock(mu_);
    overrides_[methodAndPath] = {status, std::move(body)};
  }

 private:
  // The key uses httplib's req.path, which excludes the query string. "GET /api/v1/admin/users"
  // therefore matches the search call whatever its parameters.
  bool overridden(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = overrides_.find(req.method + " " + req.path);
    if (it == overrides_.end() || it->second.first == 0) return false;
    res.status = it->second.first;
    res.set_content(it->second.second, "application/json");
    return true;
  }

  FakeForgejo& forgejo_;
  std::mutex mu_;
  std::map<std::string, std::string> users_;  // login -> password
  std::map<std::string, std::pair<int, std::string>> overrides_;
};

// Members are initialised in declaration order, so forgejo exists before admin binds to it and
// home exists before env reads its path. The environment trusts the fake's CA, sets a default
// FORGEJO_TOKEN and puts the credentials file inside the temporary home.
class Provision : public ::testing::Test {
 protected:
  FakeForgejo forgejo;
  AdminServer admin{forgejo};
  TempDir home;
  ScopedEnv env{{"SSL_CERT_FILE", forgejo.caFile()},
                {"SSL_CERT_DIR", std::nullopt},
                {"HOME", home.str()},
                {"FORGEJO_TOKEN", "tok-env"},
                {"TOLVO_CREDENTIALS_PATH", (home.path() / "cfg" / "credentials.json").string()}};

  // A fresh root command is built for every run, so flag values from one run cannot carry into the
  // next. Stdin is empty.
  CommandRun tolvo(std::vector<std::string> args) {
    cli::Command root("tolvo", "KOBU tolvo monorepo toolkit");
    addCommands(root);
    std::ostringstream out, err;
    std::istringstream in;
    auto status = cli::execute(root, args, out, err, in);
    return {status, out.str(), err.str()};
  }

  // `forgejo provision` against the fake with the admin token "adm" and the mail domain kobu.test.
  CommandRun provision(std::vector<std::string> args) {
    args.insert(args.begin(), {"forgejo", "provision", "--host", forgejo.host(), "--admin-token",
                               "adm", "--email-domain", "kobu.test"});
    return tolvo(args);
  }

  // Uses target rather than path, so the recorded calls include query strings such as
  // limit=50&search=.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : forgejo.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// With --operator ops, the test expects slots tolvo-slot-1 and kube-slot-2 to map to accounts
// claude-ops-1 and claude-ops-2. Only the first account is new.
TEST_F(Provision, NewAndExistingUsersWithGrants) {
  admin.addUser("claude-ops-2");
  admin.addUser("claude-ops-10");  // found by the search for claude-ops-1, and not taken for it
  for (const char* user : {"claude-ops-1", "claude-ops-2"}) {
    admin.expectUser(user);
    admin.expectGrant("o/r1", user, 204);
    admin.expectGrant("o/r2", user, 422);  // already a collaborator: done
  }
  const auto before = std::time(nullptr);
  auto run = provision({"--operator", "ops", "--slot", "tolvo-slot-1", "--slot", "kube-slot-2",
                        "--repo", "o/r1", "--repo", "o/r2"});
  const auto after = std::time(nullptr);
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                         std::string(90, '-') + "\n" +
                         "tolvo-slot-1         claude-ops-1                   yes      sha-claude-ops-1\n"
                         "kube-slot-2          claude-ops-2                   no       sha-claude-ops-2\n");

  // Per slot, the order is search, creation (only when the exact login is not found), password,
  // token, then one grant per --repo in the order given. The second slot skips the POST because
  // claude-ops-2 already exists.
  EXPECT_THAT(calls(), ElementsAre("GET /api/v1/admin/users?limit=50&search=claude-ops-1",
                                   "POST /api/v1/admin/users",
                                   "PATCH /api/v1/admin/users/claude-ops-1",
                                   "POST /api/v1/users/claude-ops-1/tokens",
                                   "PUT /api/v1/repos/o/r1/collaborators/claude-ops-1",
                                   "PUT /api/v1/repos/o/r2/collaborators/claude-ops-1",
                                   "GET /api/v1/admin/users?limit=50&search=claude-ops-2",
                                   "PATCH /api/v1/admin/users/claude-ops-2",
                                   "POST /api/v1/users/claude-ops-2/tokens",
                                   "PUT /api/v1/repos/o/r1/collaborators/claude-ops-2",
                                   "PUT /api/v1/repos/o/r2/collaborators/claude-ops-2"));
  auto reqs = forgejo.requests();
  // Every admin call carries the token and both JSON headers, a GET included.
  for (size_t i : {0, 1, 2, 4, 5}) {
    EXPECT_EQ(reqs[i].header("Authorization"), "token adm") << reqs[i].target;
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json") << reqs[i].target;
    EXPECT_EQ(reqs[i].header("Accept"), "application/json") << reqs[i].target;
  }
  // The search GET sends no body even though it carries a JSON Content-Type.
  EXPECT_EQ(reqs[0].body, "");

  const std::string createPassword = (*base::parseJSON(reqs[1].body))["password"];
  EXPECT_TRUE(alphanumeric32(createPassword)) << createPassword;
  // The creation body lists its keys alphabetically and includes the throw-away password, which
  // the later PATCH replaces.
  EXPECT_EQ(reqs[1].body, R"({"email":"claude-ops-1@kobu.test","login_name":"claude-ops-1",)"
                          R"("must_change_password":false,"password":")" + createPassword +
                              R"(","send_notify":false,"source_id":0,"username":"claude-ops-1"})");

  // The password that is set is a new one, and the token is made by logging in with it.
  const std::string password = admin.password("claude-ops-1");
  EXPECT_TRUE(alphanumeric32(password)) << password;
  EXPECT_NE(password, createPassword);
  // The PATCH carries the new password, which is the one the fake now holds.
  EXPECT_EQ(reqs[2].body, R"({"login_name":"claude-ops-1","password":")" + password + R"(","source_id":0})");
  EXPECT_EQ(reqs[3].header("Authorization"), basicAuthorization("claude-ops-1", password));
  EXPECT_EQ(reqs[3].header("Content-Type"), "application/json");
  auto token = *base::parseJSON(reqs[3].body);
  const std::string name = token["name"];
  ASSERT_TRUE(name.starts_with("tolvo-slot-")) << name;
  // The token name is "tolvo-slot-" followed by Unix seconds. substr(11) drops that 11-character
  // prefix, and the number must fall between the two clock readings taken around the run.
  const long long stamp = std::stoll(name.substr(11));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(reqs[3].body, R"({"name":")" + name +
                              R"(","scopes":["write:repository","write:issue","write:package","read:user"]})");
  EXPECT_EQ(reqs[4].body, R"({"permission":"write"})");

  // The existing account's old password is replaced.
  EXPECT_TRUE(alphanumeric32(admin.password("claude-ops-2")));
}

// Without --operator, the account is "<slot>-bot". The yaml run finds my-slot-bot left over from
// the json run, so it shows "no". An unknown format falls back to the table.
TEST_F(Provision, OutputFormats) {
  admin.expectUser("tolvo-slot-1-bot");
  admin.expectUser("my-slot-bot");
  auto json = provision({"--slot", "tolvo-slot-1", "--slot", "my-slot", "--format", "json"});
  ASSERT_TRUE(json.status) << json.error();
  // The JSON keys are the field names of provisionResult, indented two spaces, with a trailing
  // newline.
  EXPECT_EQ(json.out, R"([
  {
    "Slot": "tolvo-slot-1",
    "Username": "tolvo-slot-1-bot",
    "Token": "sha-tolvo-slot-1-bot",
    "Created": true
  },
  {
    "Slot": "my-slot",
    "Username": "my-slot-bot",
    "Token": "sha-my-slot-bot",
    "Created": true
  }
]
)");

  auto shell = provision({"--slot", "tolvo-slot-1", "--slot", "my-slot", "--format", "shell"});
  ASSERT_TRUE(shell.status) << shell.error();
  EXPECT_EQ(shell.out, "--slot-token tolvo-slot-1=sha-tolvo-slot-1-bot\n--slot-token my-slot=sha-my-slot-bot\n");

  auto yaml = provision({"--slot", "my-slot", "--format", "yaml"});
  ASSERT_TRUE(yaml.status) << yaml.error();
  EXPECT_EQ(yaml.out, "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                          std::string(90, '-') + "\n" +
                          "my-slot              my-slot-bot                    no       sha-my-slot-bot\n");
}

// requests()[1] is the creation POST, because the search is always the first call.
TEST_F(Provision, AgentNameAndMailDomain) {
  admin.expectUser("qwen-ops-5");
  auto run = provision({"--agent", "qwen", "--operator", "ops", "--slot", "tolvo-slot-5", "--format", "shell"});
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "--slot-token tolvo-slot-5=sha-qwen-ops-5\n");
  EXPECT_THAT(forgejo.requests()[1].body, HasSubstr(R"("email":"qwen-ops-5@kobu.test")"));
}

// All three refusals must happen before any request reaches the fake. Among the repos, only
// "noslash" is rejected, since "a/b/c" has a "/".
TEST_F(Provision, ChecksComeBeforeAnyAccount) {
  auto noSlot = provision({"--repo", "o/r"});
  EXPECT_EQ(noSlot.error(), "at least one --slot is required");

  auto badRepo = provision({"--slot", "s-1", "--repo", "o/r", "--repo", "a/b/c", "--repo", "noslash"});
  EXPECT_EQ(badRepo.error(), "--repo \"noslash\" must be in owner/repo format");
  EXPECT_EQ(noSlot.out + badRepo.out, "");

  ScopedEnv noToken{{"FORGEJO_TOKEN", std::nullopt}};
  auto token = tolvo({"forgejo", "provision", "--host", forgejo.host(), "--slot", "s-1"});
  EXPECT_EQ(token.error(),
            "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --admin-token "
            "or FORGEJO_TOKEN, or configure tea)");
  EXPECT_TRUE(forgejo.requests().empty());

  // Without --admin-token the operator's token is used.
  ScopedEnv envToken{{"FORGEJO_TOKEN", "tok-env"}};
  admin.expectUser("s-1-bot");
  admin.expectGrant("a/b/c", "s-1-bot", 204);  // the rest after the first "/" is the name
  ASSERT_TRUE(tolvo({"forgejo", "provision", "--host", forgejo.host(), "--slot", "s-1", "--repo", "a/b/c"}).status);
  EXPECT_EQ(forgejo.requests()[0].header("Authorization"), "token tok-env");
  EXPECT_EQ(calls().back(), "PUT /api/v1/repos/a/b/c/collaborators/s-1-bot");
}

// Each case overrides one call. The error names the failing step and wraps the inner message.
// Surrounding whitespace in bodies is trimmed, for example "\tforbidden\n" becomes "forbidden".
// Unexpected success codes (200 for a creation or a token) also fail.
TEST_F(Provision, EachRefusalIsNamed) {
  const std::string user = "claude-ops-1";
  struct Case {
    std::string call;
    int status;
    std::string body;
    std::string error;
  };
  // Order matters. The POST cases come before any case that lets a creation succeed, because once
  // the fake holds the account, later runs skip the POST and its override would never be hit.
  const Case cases[] = {
      {"GET /api/v1/admin/users", 403, "no", "checking user \"claude-ops-1\": GET admin/users returned HTTP 403"},
      {"GET /api/v1/admin/users", 200, "{}",
       "checking user \"claude-ops-1\": parse admin users: json: cannot unmarshal object into Go value "
       "of type []forgejo.adminUser"},
      {"POST /api/v1/admin/users", 422, " {\"message\":\"e-mail already in use\"}\n",
       "creating user \"claude-ops-1\": create user \"claude-ops-1\": HTTP 422: {\"message\":\"e-mail "
       "already in use\"}"},
      {"POST /api/v1/admin/users", 200, "{}",  // only 201 is a creation
       "creating user \"claude-ops-1\": create user \"claude-ops-1\": HTTP 200: {}"},
      {"PATCH /api/v1/admin/users/claude-ops-1", 404, "gone\n",
       "setting password for \"claude-ops-1\": set password for \"claude-ops-1\": HTTP 404: gone"},
      {"POST /api/v1/users/claude-ops-1/tokens", 201, R"({"id":1})",
       "generating token for \"claude-ops-1\": generate token for \"claude-ops-1\": response missing sha1 field"},
      {"POST /api/v1/users/claude-ops-1/tokens", 201, "<html>",
       "generating token for \"claude-ops-1\": parse token response: invalid character '<' looking for "
       "beginning of value"},
      {"POST /api/v1/users/claude-ops-1/tokens", 200, R"({"sha1":"x"})",
       "generating token for \"claude-ops-1\": generate token for \"claude-ops-1\": HTTP 200: {\"sha1\":\"x\"}"},
      {"PUT /api/v1/repos/o/r/collaborators/claude-ops-1", 403, "\tforbidden\n",
       "granting \"claude-ops-1\" access to o/r: add collaborator \"claude-ops-1\" to o/r: HTTP 403: forbidden"},
  };
  admin.expectUser(user);
  admin.expectGrant("o/r", user, 204);
  for (const auto& c : cases) {
    admin.override(c.call, c.status, c.body);
    auto run = provision({"--operator", "ops", "--slot", "tolvo-slot-1", "--repo", "o/r"});
    EXPECT_EQ(run.error(), c.error) << c.call;
    EXPECT_EQ(run.out, "") << c.call;
    admin.override(c.call, 0, "");  // status 0: let the fake answer again
  }
}

// The second slot's token call fails, so the third slot is never contacted. The first slot's
// credentials were already saved, and the existing "other" entry, including its Matrix token,
// survives the save.
TEST_F(Provision, FailureOnTheSecondSlotKeepsTheFirstSaved) {
  const std::string path = (home.path() / "cfg" / "credentials.json").string();
  ASSERT_TRUE(agent::saveSlotCredentials("other", "keep", "", "mtok", ""));
  admin.expectUser("claude-ops-1");
  admin.expectUser("claude-ops-2");
  admin.expectUser("claude-ops-3");
  admin.override("POST /api/v1/users/claude-ops-2/tokens", 401, "{\"message\":\"bad credentials\"}");

  auto run = provision({"--operator", "ops", "--slot", "tolvo-slot-1", "--slot", "tolvo-slot-2",
                        "--slot", "tolvo-slot-3", "--save"});
  EXPECT_EQ(run.error(), "generating token for \"claude-ops-2\": generate token for \"claude-ops-2\": "
                         "HTTP 401: {\"message\":\"bad credentials\"}");
  EXPECT_EQ(run.out, "");
  for (const auto& call : calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("claude-ops-3")));

  auto saved = agent::loadAllCredentials();
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->at("tolvo-slot-1").ForgejoToken, "sha-claude-ops-1");
  EXPECT_EQ(saved->at("tolvo-slot-1").ForgejoUsername, "claude-ops-1");
  EXPECT_EQ(saved->at("other").ForgejoToken, "keep");
  EXPECT_EQ(saved->at("other").MatrixToken, "mtok");
}

// The credentials file cannot be parsed. Provisioning still succeeds, the warning goes to stderr,
// and the file is left byte for byte unchanged.
TEST_F(Provision, SaveFailureIsOnlyAWarning) {
  TempDir cfg;
  cfg.write("credentials.json", "{not json");
  ScopedEnv broken{{"TOLVO_CREDENTIALS_PATH", (cfg.path() / "credentials.json").string()}};
  admin.expectUser("s-1-bot");
  auto run = provision({"--slot", "s-1", "--save", "--format", "shell"});
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "--slot-token s-1=sha-s-1-bot\n");
  EXPECT_THAT(run.err, ::testing::StartsWith("warning: could not save credentials for s-1: parsing " +
                                             (cfg.path() / "credentials.json").string() + ": "));
  EXPECT_EQ(cfg.read("credentials.json"), "{not json");
}

// Checks 500 passwords of 32 characters each: all must be distinct, and together they must use all
// 62 characters.
TEST(Password, ThirtyTwoCharactersFromTheWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> passwords;
  for (int i = 0; i < 500; ++i) {
    auto password = newPassword();
    ASSERT_TRUE(password) << password.error().message();
    ASSERT_TRUE(alphanumeric32(*password)) << *password;
    seen.insert(password->begin(), password->end());
    passwords.insert(*password);
  }
  EXPECT_EQ(passwords.size(), 500u);
  // 16000 draws from 62 characters miss one with a probability far below 1e-100.
  EXPECT_EQ(seen.size(), 62u);
}

// ---- mirror-repo ----

TEST(MirrorName, InferredFromTheURL) {
  // Takes the last path segment and strips at most one ".git". A trailing "/" gives an empty name,
  // and scp-style addresses work too.
  EXPECT_EQ(repoNameFromURL("https://host/org/project.git"), "project");
  EXPECT_EQ(repoNameFromURL("https://host/org/project"), "project");
  EXPECT_EQ(repoNameFromURL("git@host:org/project.git.git"), "project.git");
  EXPECT_EQ(repoNameFromURL("project.git"), "project");
  EXPECT_EQ(repoNameFromURL("https://host/org/"), "");
}

// Reuses the Provision fixture, so without --admin-token the token comes from FORGEJO_TOKEN
// ("tok-env").
class Mirror : public Provision {
 protected:
  CommandRun mirror(std::vector<std::string> args) {
    args.insert(args.begin(), {"forgejo", "mirror-repo", "--host", forgejo.host()});
    return tolvo(args);
  }
};

TEST_F(Mirror, CreatesThePullMirror) {
  forgejo.answer("/api/v1/repos/migrate", 201,
                 R"({"id":5,"full_name":"mirrors/project","html_url":"https://h/mirrors/project"})");
  auto run = mirror({"https://github.com/org/project.git", "--owner", "mirrors"});
  ASSERT_TRUE(run.status) << run.error();
  EXPECT_EQ(run.out, "Mirrored: https://h/mirrors/project\nAdd to sourcebot configmap: \"kobu/project\"\n");

  auto named = mirror({"https://github.com/org/project.git", "--owner", "o", "--name", "p<2>",
                       "--private", "--mirror-interval", "1h"});
  ASSERT_TRUE(named.status) << named.error();
  EXPECT_EQ(named.out, "Mirrored: https://h/mirrors/project\nAdd to sourcebot configmap: \"kobu/p<2>\"\n");

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/migrate");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-env");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"clone_addr":"https://github.com/org/project.git","repo_name":"project",)"
                          R"("repo_owner":"mirrors","mirror":true,"mirror_interval":"8h0m0s","private":false})");
  EXPECT_EQ(reqs[1].body, R"({"clone_addr":"https://github.com/org/project.git","repo_name":"p\u003c2\u003e",)"
                          R"("repo_owner":"o","mirror":true,"mirror_interval":"1h","private":true})");
}

// Only 409 gets its own message. Other statuses quote the trimmed body, and a 201 whose body is
// not an object fails in parsing.
TEST_F(Mirror, Refusals) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {409, R"({"message":"The repository with the same name already exists."})",
       "repository already exists on Forgejo"},
      {422, " {\"message\":\"invalid clone address\"}\n",
       "Forgejo returned HTTP 422: {\"message\":\"invalid clone address\"}"},
      {201, "[]", "parsing response: json: cannot unmarshal array into Go value of type "
                  "forgejo.migrateRepoResponse"},
  };
  for (const auto& c : cases) {
    forgejo.answer("/api/v1/repos/migrate", c.status, c.body);
    auto run = mirror({"https://github.com/org/project.git", "--owner", "mirrors"});
    EXPECT_EQ(run.error(), c.error) << c.status;
    EXPECT_EQ(run.out, "");
  }

  const size_t before = forgejo.requests().size();
  // Neither refusal may send a request, which the count taken before them confirms.
  EXPECT_EQ(mirror({"https://github.com/org/project.git"}).error(), "--owner is required");
  ScopedEnv noToken{{"FORGEJO_TOKEN", std::nullopt}};
  // The token is settled first.
  EXPECT_EQ(mirror({"https://github.com/org/project.git"}).error(),
            "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(forgejo.requests().size(), before);
}

}  // namespace
}  // namespace tolvo::forgejo
