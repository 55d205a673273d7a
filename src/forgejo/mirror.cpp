/*
 * Creates pull mirrors of outside repositories on Forgejo and derives the names they use.
 * migrateRequestJSON writes the migrate body in a fixed key order. forgejoMirrorRepo posts that
 * body to the migrate endpoint on an HTTP client whose timeout covers the server's clone, maps 409
 * and other error statuses to messages, and decodes full_name and html_url. repoNameFromURL and
 * sourcebotRepoPath turn a remote URL and the built-in repository into the names used for the
 * mirror and for code search.
 */
#include "forgejo/mirror.h"

#include <fmt/format.h>

#include "base/defaults.h"
#include "base/http_client.h"
#include "base/json.h"
#include "forgejo/client.h"

namespace tolvo::forgejo {

std::string repoNameFromURL(std::string_view url) {
  if (url.ends_with(".git")) url.remove_suffix(4);
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string migrateRequestJSON(const migrateRepoRequest& request) {
  base::OrderedJson body = base::OrderedJson::object();
  body["clone_addr"] = request.CloneAddr;
  body["repo_name"] = request.RepoName;
  body["repo_owner"] = request.RepoOwner;
  // Always true: every request built here asks for a mirror, not a one-time copy.
  body["mirror"] = true;
  body["mirror_interval"] = request.MirrorInterval;
  body["private"] = request.Private;
  return base::toJSON(body, {.escapeHTML = true});
}

Result<migrateRepoResponse> forgejoMirrorRepo(std::string_view baseURL, const std::string& token,
                                              const migrateRepoRequest& request,
                                              base::Duration timeout) {
  // Builds the full URL, including /api/v1, and the request itself, so the exchange runs on an
  // HttpClient limited by `timeout`.
  auto post = newPostRequest(trimTrailingSlashes(baseURL) + "/api/v1/repos/migrate", token,
                             migrateRequestJSON(request));
  if (!post) return std::unexpected(post.error());
  auto answer = exchange(base::HttpClient(timeout), *post);
  if (!answer) return std::unexpected(answer.error());
  // 409 is checked before the general >= 300 branch, so an existing repository gets its own
  // message.
  if (answer->status == 409) return fail("repository already exists on Forgejo");
  if (answer->status >= 300) return std::unexpected(statusError(answer->status, answer->body));
  return decodeBody(answer->body, "parsing response", [](const base::Json& value) -> Result<migrateRepoResponse> {
    // Arrays, strings and numbers are rejected with a Go-style unmarshal message. A null or an
    // object goes on to the field reads.
    if (!value.is_null() && !value.is_object()) {
      return failf("json: cannot unmarshal {} into Go value of type forgejo.migrateRepoResponse",
                   value.type_name());
    }
    auto fullName = base::getString(value, "full_name");
    if (!fullName) return std::unexpected(fullName.error());
    auto url = base::getString(value, "html_url");
    if (!url) return std::unexpected(url.error());
    return migrateRepoResponse{std::move(*fullName), std::move(*url)};
  });
}

// Takes the owner part of defaults::kRepo, up to its first '/'. For "own/x" and name "p" the
// result is "own/p". If kRepo has no '/', the whole value is kept as the owner.
std::string sourcebotRepoPath(std::string_view name) {
  const std::string_view repo = defaults::kRepo;
  return std::string(repo.substr(0, repo.find('/'))) + "/" + std::string(name);
}

}  // namespace tolvo::forgejo
