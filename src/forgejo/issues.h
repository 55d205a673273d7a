// Issues and comments on the Forgejo server: the records we read, the calls that read and write
// them, and how the issue commands print them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvo::forgejo {

// An issue as the server reports it (other keys are ignored).
struct issueResponse {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string UserLogin;  // user.login
  base::Time CreatedAt;   // in the offset the server gave
  std::string HTMLURL;
};

// A comment on an issue or a pull request.
struct issueComment {
  std::int64_t ID = 0;
  std::string Body;
  std::string UserLogin;
  base::Time CreatedAt;
};

Result<issueResponse> decodeIssue(const base::Json& record);
Result<issueComment> decodeComment(const base::Json& record);

// ---- server operations: the base URL loses its trailing "/", errors of the request path are
// returned unchanged and decoding failures read "parsing response: %w" ----

Result<issueResponse> getIssue(std::string_view baseURL, std::string_view repo,
                               std::int64_t number, const std::string& token);
// One page of at most 50, in server order.
Result<std::vector<issueComment>> getIssueComments(std::string_view baseURL, std::string_view repo,
                                                   std::int64_t number, const std::string& token);
// Issues only (no pull requests), one page of at most 50; `state` is sent as given.
Result<std::vector<issueResponse>> listIssues(std::string_view baseURL, std::string_view repo,
                                              std::string_view state, const std::string& token);
Result<issueResponse> createIssue(std::string_view baseURL, std::string_view repo,
                                  const std::string& title, const std::string& body,
                                  const std::string& token);
// Also serves pull requests, whose comments live under the same path. Gives the new comment's ID.
Result<std::int64_t> postCommentTo(std::string_view baseURL, std::string_view repo,
                                   std::int64_t number, const std::string& body,
                                   const std::string& token);

// ---- output ----

// The Markdown view: heading, author line, body (or "_(no body)_").
std::string renderIssue(const issueResponse& issue);
// "\n---\n**@login** · YYYY-MM-DD HH:MM\n\nbody\n" per comment.
std::string renderComments(const std::vector<issueComment>& comments);
// The fixed-width table, or "No issues found.\n".
std::string renderIssueTable(const std::vector<issueResponse>& issues);
// The `jsonIssue` records as an indented array with <, > and & escaped, and a newline.
std::string issuesJSON(const std::vector<issueResponse>& issues);

// ---- shared by the issue and pull-request output ----

// A decimal integer (optional sign and digits, nothing else) above 0, or nullopt.
std::optional<std::int64_t> parsePositiveNumber(std::string_view text);
// The text left-aligned in at least `width` columns, counting characters as Go's %-Ns does.
std::string padRight(std::string_view text, size_t width);
// Titles of `limit` bytes or more become their first limit-4 bytes and "...".
std::string cutTitle(std::string_view title, size_t limit);

}  // namespace tolvo::forgejo
