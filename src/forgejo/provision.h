// Per-slot Forgejo accounts: the administrator's calls that make sure a slot's user exists, give
// it a fresh password and API token and grant it write access, and how `forgejo provision`
// reports the results.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "forgejo/client.h"

namespace tolvo::forgejo {

// Scopes of the tokens made for slots.
inline constexpr const char* kSlotTokenScopes[] = {"write:repository", "write:issue",
                                                   "write:package", "read:user"};

// Calls made with an administrator's token. The status of an answer is judged by each operation
// against the exact value it expects; transport failures are returned unchanged.
class forgejoAdminClient {
 public:
  forgejoAdminClient(std::string_view baseURL, std::string adminToken,
                     base::Duration timeout = requestTimeout());

  // `do`: "Authorization: token <admin token>"; Content-Type is sent even without a body.
  Result<ApiResponse> doRequest(std::string_view method, std::string_view path,
                                std::optional<std::string> body = std::nullopt) const;
  // The same with HTTP Basic credentials of another user instead of the admin token.
  Result<ApiResponse> doBasicAuth(std::string_view method, std::string_view path,
                                  std::string_view username, std::string_view password,
                                  std::optional<std::string> body = std::nullopt) const;

  // Whether one of the first 50 users the search finds has exactly this login.
  Result<bool> userExists(const std::string& username) const;
  // A new local account with a throw-away password of its own.
  Status createUser(const std::string& username, const std::string& email) const;
  Status setPassword(const std::string& username, const std::string& password) const;
  // A new token made by the user itself (admins cannot make tokens for others); its sha1.
  Result<std::string> generateToken(const std::string& username, const std::string& password) const;
  // Write access; 422 (already a collaborator, or the owner) counts as done.
  Status addCollaborator(const std::string& owner, const std::string& name,
                         const std::string& username) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  Result<ApiResponse> send(std::string_view method, std::string_view path,
                           std::optional<std::string> body, std::string authorization) const;

  std::string baseURL_;
  std::string adminToken_;
  base::HttpClient http_;
};

// 32 characters from a-z, A-Z and 0-9, from the operating system's secure random source.
Result<std::string> newPassword();

// One provisioned slot.
struct provisionResult {
  std::string Slot;
  std::string Username;
  std::string Token;
  bool Created = false;
};

// A --repo value split at its first "/"; "--repo %q must be in owner/repo format" without one.
struct repoRef {
  std::string owner;
  std::string name;
};
Result<repoRef> parseRepoRef(std::string_view value);

struct ProvisionOptions {
  std::vector<std::string> slots;
  std::string agentName;     // --agent
  std::string operatorName;  // --operator
  std::string emailDomain;
  std::vector<repoRef> repos;
  bool save = false;
};

// Provisions every slot in order and returns the results; the first failure ends it (what was
// done before stays done). With `save`, each slot's token and user name are stored as soon as the
// slot is done; a failed save is a warning on `warnings`, not a failure.
Result<std::vector<provisionResult>> provisionSlots(const forgejoAdminClient& client,
                                                    const ProvisionOptions& options,
                                                    std::ostream& warnings);

// --format json: an indented array; shell: "--slot-token <slot>=<token>" lines; anything else:
// the table.
std::string renderProvisionResults(const std::vector<provisionResult>& results,
                                   std::string_view format);

}  // namespace tolvo::forgejo
