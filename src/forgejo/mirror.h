// Pull mirrors of outside repositories on the Forgejo server, which then keeps them in sync.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace tolvo::forgejo {

// Mirror creation can take the server a while: it clones before it answers.
inline constexpr base::Duration kMirrorTimeout = std::chrono::seconds(30);

struct migrateRepoRequest {
  std::string CloneAddr;  // the remote URL as given
  std::string RepoName;
  std::string RepoOwner;
  std::string MirrorInterval;  // as given, e.g. "8h0m0s"
  bool Private = false;
};

struct migrateRepoResponse {
  std::string FullName;
  std::string HTMLURL;
};

// The last path piece of the URL without one trailing ".git": https://host/org/project.git gives
// project.
std::string repoNameFromURL(std::string_view url);

// The request body: clone_addr, repo_name, repo_owner, mirror (always true), mirror_interval,
// private, in this order.
std::string migrateRequestJSON(const migrateRepoRequest& request);

// POSTs the request to <baseURL>/api/v1/repos/migrate with `timeout` for the whole exchange. 409:
// "repository already exists on Forgejo"; other statuses from 300: "Forgejo returned HTTP %d: %s";
// an undecodable answer: "parsing response: %w".
Result<migrateRepoResponse> forgejoMirrorRepo(std::string_view baseURL, const std::string& token,
                                              const migrateRepoRequest& request,
                                              base::Duration timeout = kMirrorTimeout);

// The path to add to the code-search configuration: the built-in owner and the name.
std::string sourcebotRepoPath(std::string_view name);

}  // namespace tolvo::forgejo
