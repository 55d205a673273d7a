// Pull requests on the Forgejo server: the record we read, the calls behind the pr commands and
// how those commands print pull requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "forgejo/issues.h"

namespace tolvo::forgejo {

// A pull request as the server reports it (other keys are ignored).
struct pullRequest {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string HTMLURL;
  std::string UserLogin;  // user.login
  std::string HeadRef;    // head.ref, the source branch
  std::string BaseRef;    // base.ref, the target branch
  base::Time CreatedAt;   // in the offset the server gave
};

// Pull-request comments come from the issue-comment endpoint and have the same shape.
using pullRequestComment = issueComment;

Result<pullRequest> decodePullRequest(const base::Json& record);

// ---- server operations: the base URL loses its trailing "/"; the error wording of each is the
// command's, as noted ----

// POST repos/%s/pulls; "create PR: %w" for a refused or failed request, "parsing response: %w".
Result<pullRequest> createPullRequest(std::string_view baseURL, std::string_view repo,
                                      const std::string& token, const std::string& title,
                                      const std::string& body, const std::string& head,
                                      const std::string& baseBranch);
// One page of at most 20 in server order, `state` sent as given; request errors unchanged.
Result<std::vector<pullRequest>> listPullRequests(std::string_view baseURL, std::string_view repo,
                                                  std::string_view state, const std::string& token);
Result<pullRequest> getPullRequest(std::string_view baseURL, std::string_view repo,
                                   std::int64_t number, const std::string& token);
// "fetching comments: %w" / "parsing comments: %w".
Result<std::vector<pullRequestComment>> getPullRequestComments(std::string_view baseURL,
                                                               std::string_view repo,
                                                               std::int64_t number,
                                                               const std::string& token);
// "merge PR #%d: %w"; the answer's body is not read.
Status mergePullRequest(std::string_view baseURL, std::string_view repo, std::int64_t number,
                        const std::string& style, const std::string& token);
// "close PR #%d: %w".
Status closePullRequest(std::string_view baseURL, std::string_view repo, std::int64_t number,
                        const std::string& token);

// ---- output ----

// The Markdown view: heading, author and branches line, body (or "_(no body)_").
std::string renderPullRequest(const pullRequest& pr);
// The fixed-width table, or "No pull requests found.\n".
std::string renderPullRequestTable(const std::vector<pullRequest>& prs);
// The `jsonPR` records as an indented array with <, > and & escaped, and a newline.
std::string pullRequestsJSON(const std::vector<pullRequest>& prs);

}  // namespace tolvo::forgejo
