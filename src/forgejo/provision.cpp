/*
 * Creates and equips per-slot Forgejo accounts using an admin token. For each slot, provisionSlots
 * derives a username, creates the account if the search does not find it, and sets a fresh random
 * password. It then logs in as that user with basic auth to mint a token with fixed scopes, grants
 * write access on each listed repository and, when asked, saves the credentials. The order is
 * required: the token call authenticates with the password just set. forgejoAdminClient routes
 * admin-token and basic-auth requests through one send path. newPassword draws from OpenSSL's
 * RAND_bytes, and renderProvisionResults prints the results as JSON, shell flags or a table.
 */
#include "forgejo/provision.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "agent/credentials.h"
#include "agent/slot_username.h"
#include "base/json.h"
#include "base/text.h"
#include "forgejo/issues.h"

namespace tolvo::forgejo {
namespace {

// 62 characters, which the rejection limit in newPassword depends on.
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// 32 draws from 62 characters give about 190 bits.
constexpr size_t kPasswordLength = 32;

// Request bodies are written as Go's encoder writes them, with <, > and & escaped.
std::string requestJSON(const base::OrderedJson& value) {
  return base::toJSON(value, {.escapeHTML = true});
}

// Trims surrounding whitespace so server error bodies fit on one message line.
std::string trimmed(std::string_view body) { return std::string(base::trimSpace(body)); }

}  // namespace

// ---- the admin client ----

forgejoAdminClient::forgejoAdminClient(std::string_view baseURL, std::string adminToken,
                                       base::Duration timeout)
    : baseURL_(trimTrailingSlashes(baseURL)), adminToken_(std::move(adminToken)), http_(timeout) {}

// Both authorization modes share this path. Only the Authorization header differs between them.
Result<ApiResponse> forgejoAdminClient::send(std::string_view method, std::string_view path,
                                             std::optional<std::string> body,
                                             std::string authorization) const {
  auto request = buildRequest(method, apiURL(baseURL_, path), std::move(body),
                              {.authorization = std::move(authorization), .contentTypeAlways = true});
  return exchange(http_, request);
}

Result<ApiResponse> forgejoAdminClient::doRequest(std::string_view method, std::string_view path,
                                                  std::optional<std::string> body) const {
  // Authorizes with the admin token given to the constructor.
  return send(method, path, std::move(body), tokenAuthorization(adminToken_));
}

Result<ApiResponse> forgejoAdminClient::doBasicAuth(std::string_view method, std::string_view path,
                                                    std::string_view username,
                                                    std::string_view password,
                                                    std::optional<std::string> body) const {
  // Authenticates as the named user instead of the admin. generateToken goes through here.
  return send(method, path, std::move(body), basicAuthorization(username, password));
}

// The search can return partial matches, so only an exact login match counts. Only the first 50
// results are checked. Any status other than 200 is an error.
Result<bool> forgejoAdminClient::userExists(const std::string& username) const {
  auto answer = doRequest("GET", fmt::format("admin/users?limit=50&search={}", username));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return failf("GET admin/users returned HTTP {}", answer->status);
  auto logins = decodeBody(answer->body, "parse admin users", [](const base::Json& value) {
    return decodeList<std::string>(value, "[]forgejo.adminUser",
                                   [](const base::Json& user) { return base::getString(user, "login"); });
  });
  if (!logins) return std::unexpected(logins.error());
  for (const auto& login : *logins) {
    if (login == username) return true;
  }
  return false;
}

Status forgejoAdminClient::createUser(const std::string& username, const std::string& email) const {
  // The account gets its own password here; provisioning sets the one it uses right after.
  auto password = newPassword();
  if (!password) return std::unexpected(password.error());
  base::OrderedJson body = base::OrderedJson::object();
  body["email"] = email;
  body["login_name"] = username;
  body["must_change_password"] = false;
  body["password"] = *password;
  body["send_notify"] = false;
  body["source_id"] = 0;
  body["username"] = username;
  // Only 201 counts as created. Any other status, including one for a duplicate, becomes an error
  // that carries the trimmed body.
  auto answer = doRequest("POST", "admin/users", requestJSON(body));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 201) {
    return failf("create user {}: HTTP {}: {}", base::quote(username), answer->status,
                 trimmed(answer->body));
  }
  return {};
}

Status forgejoAdminClient::setPassword(const std::string& username,
                                       const std::string& password) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["login_name"] = username;
  body["password"] = password;
  body["source_id"] = 0;
  // Only 200 counts as success.
  auto answer = doRequest("PATCH", "admin/users/" + username, requestJSON(body));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return failf("set password for {}: HTTP {}: {}", base::quote(username), answer->status,
                 trimmed(answer->body));
  }
  return {};
}

Result<std::string> forgejoAdminClient::generateToken(const std::string& username,
                                                      const std::string& password) const {
  base::OrderedJson body = base::OrderedJson::object();
  // The name includes the Unix time in seconds, so runs at different seconds make differently
  // named tokens.
  body["name"] = fmt::format("tolvo-slot-{}", static_cast<std::int64_t>(std::time(nullptr)));
  body["scopes"] = base::OrderedJson::array();
  for (const char* scope : kSlotTokenScopes) body["scopes"].push_back(scope);
  // Basic auth with the password that was just set. The token is minted under the user's own
  // login, not the admin's.
  auto answer = doBasicAuth("POST", fmt::format("users/{}/tokens", username), username, password,
                            requestJSON(body));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 201) {
    return failf("generate token for {}: HTTP {}: {}", base::quote(username), answer->status,
                 trimmed(answer->body));
  }
  auto sha1 = decodeBody(answer->body, "parse token response", [](const base::Json& value) -> Result<std::string> {
    if (!value.is_null() && !value.is_object()) {
      return failf("json: cannot unmarshal {} into Go value of type forgejo.tokenResponse",
                   value.type_name());
    }
    return base::getString(value, "sha1");
  });
  if (!sha1) return sha1;
  // A well-formed answer with an empty or absent-as-empty sha1 is still a failure, so no empty
  // token reaches the results.
  if (sha1->empty()) {
    return failf("generate token for {}: response missing sha1 field", base::quote(username));
  }
  return sha1;
}

Status forgejoAdminClient::addCollaborator(const std::string& owner, const std::string& name,
                                           const std::string& username) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["permission"] = "write";
  auto answer = doRequest("PUT", fmt::format("repos/{}/{}/collaborators/{}", owner, name, username),
                          requestJSON(body));
  if (!answer) return std::unexpected(answer.error());
  // 422 is accepted along with 204, so that answer does not stop provisioning.
  if (answer->status != 204 && answer->status != 422) {
    return failf("add collaborator {} to {}/{}: HTTP {}: {}", base::quote(username), owner, name,
                 answer->status, trimmed(answer->body));
  }
  return {};
}

// ---- passwords ----

Result<std::string> newPassword() {
  // Rejection sampling keeps every character equally likely: bytes from 248 up (= 4 * 62) would
  // favour the first characters of the alphabet, so they are drawn again.
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
  std::string password;
  password.reserve(kPasswordLength);
  // A 64-byte batch is drawn, and more batches follow until 32 characters are accepted. About 248
  // of each 256 byte values are kept.
  std::array<unsigned char, 64> buf{};
  while (password.size() < kPasswordLength) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return fail(std::string("generating password: RAND_bytes: ") + text);
    }
    for (unsigned char b : buf) {
      // For example, b = 250 is skipped, while b = 100 maps to index 100 % 62 = 38.
      if (b >= kLimit) continue;
      password += kPasswordAlphabet[b % kPasswordAlphabet.size()];
      if (password.size() == kPasswordLength) break;
    }
  }
  // Wipes the random bytes on the success path once the password is complete.
  OPENSSL_cleanse(buf.data(), buf.size());
  return password;
}

// ---- provisioning ----

Result<repoRef> parseRepoRef(std::string_view value) {
  // Splits at the first '/': "a/b/c" gives owner "a" and name "b/c". "a/" is accepted with an
  // empty name.
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) {
    return failf("--repo {} must be in owner/repo format", base::quote(value));
  }
  return repoRef{std::string(value.substr(0, slash)), std::string(value.substr(slash + 1))};
}

// Stops at the first failing slot and returns only that error. Accounts and grants already made on
// the server stay. A failed save only writes a warning.
Result<std::vector<provisionResult>> provisionSlots(const forgejoAdminClient& client,
                                                    const ProvisionOptions& options,
                                                    std::ostream& warnings) {
  std::vector<provisionResult> results;
  for (const std::string& slot : options.slots) {
    // The username depends on the agent name, the operator name and the slot, so repeated runs
    // reach the same account.
    const std::string username = agent::slotUsername(options.agentName, options.operatorName, slot);
    const std::string email = username + "@" + options.emailDomain;
    const std::string quoted = base::quote(username);

    auto exists = client.userExists(username);
    if (!exists) return failWrap("checking user " + quoted, exists.error());
    if (!*exists) {
      if (auto created = client.createUser(username, email); !created) {
        return failWrap("creating user " + quoted, created.error());
      }
    }
    // Existing accounts get a new password too: we never keep one, and a token can only be made
    // by logging in as the user.
    auto password = newPassword();
    if (!password) return failWrap("setting password for " + quoted, password.error());
    if (auto set = client.setPassword(username, *password); !set) {
      return failWrap("setting password for " + quoted, set.error());
    }
    // Must follow setPassword, because the token request logs in with this password.
    auto token = client.generateToken(username, *password);
    // The password is wiped right after the token attempt, whether or not it succeeded, since
    // nothing later needs it.
    OPENSSL_cleanse(password->data(), password->size());
    if (!token) return failWrap("generating token for " + quoted, token.error());
    // Every slot gets write access to every listed repository.
    for (const auto& repo : options.repos) {
      if (auto granted = client.addCollaborator(repo.owner, repo.name, username); !granted) {
        return failWrap(fmt::format("granting {} access to {}/{}", quoted, repo.owner, repo.name),
                        granted.error());
      }
    }
    // Created is true only when the account did not exist before this run.
    results.push_back({slot, username, *token, !*exists});

    if (options.save) {
      // Only the slot, token and username are saved. The last two arguments are empty strings.
      if (auto saved = agent::saveSlotCredentials(slot, *token, username, "", ""); !saved) {
        warnings << fmt::format("warning: could not save credentials for {}: {}\n", slot,
                                saved.error().message());
      }
    }
  }
  return results;
}

std::string renderProvisionResults(const std::vector<provisionResult>& results,
                                   std::string_view format) {
  // JSON uses the capitalised field names as keys, indented by two spaces, with a trailing
  // newline.
  if (format == "json") {
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& r : results) {
      base::OrderedJson record = base::OrderedJson::object();
      record["Slot"] = r.Slot;
      record["Username"] = r.Username;
      record["Token"] = r.Token;
      record["Created"] = r.Created;
      list.push_back(std::move(record));
    }
    return base::toJSON(list, {.indent = 2, .escapeHTML = true}) + "\n";
  }
  std::string out;
  if (format == "shell") {
    // One "--slot-token <slot>=<token>" line per slot.
    for (const auto& r : results) out += fmt::format("--slot-token {}={}\n", r.Slot, r.Token);
    return out;
  }
  // Columns are padded to 20, 30 and 8 characters, with the token last and unpadded.
  const auto row = [](std::string_view slot, std::string_view user, std::string_view created,
                      std::string_view token) {
    return padRight(slot, 20) + " " + padRight(user, 30) + " " + padRight(created, 8) + " " +
           std::string(token) + "\n";
  };
  out = row("SLOT", "USERNAME", "CREATED", "TOKEN") + std::string(90, '-') + "\n";
  for (const auto& r : results) out += row(r.Slot, r.Username, r.Created ? "yes" : "no", r.Token);
  return out;
}

}  // namespace tolvo::forgejo
