/*
 * Pull-request operations against a Forgejo repository: create, list, fetch, read comments, merge
 * and close. Each call goes through the forgejoGet/Post/Patch helpers with a token, and request
 * bodies are built as ordered JSON with HTML escaping. Returned records are decoded by
 * decodePullRequest, which requires every field it reads, and the results are rendered as
 * markdown, a fixed-width table or an indented JSON array.
 */
#include "forgejo/pulls.h"

#include <tuple>

#include <fmt/format.h>

#include "forgejo/client.h"

namespace tolvo::forgejo {
namespace {

// The error prefix used when a pull-request response body cannot be decoded.
constexpr const char* kParsing = "parsing response";

// OrderedJson keeps insertion order, so request keys appear exactly in the order they are
// assigned. HTML-sensitive characters are escaped.
std::string requestJSON(const base::OrderedJson& value) {
  return base::toJSON(value, {.escapeHTML = true});
}

// The type string is what decodeList puts into its error when the body is not a list of pull
// requests.
Result<std::vector<pullRequest>> decodePullRequests(const base::Json& value) {
  return decodeList<pullRequest>(value, "[]forgejo.pullRequest", decodePullRequest);
}

Result<std::vector<pullRequestComment>> decodePullRequestComments(const base::Json& value) {
  return decodeList<pullRequestComment>(value, "[]forgejo.pullRequestComment", decodeComment);
}

}  // namespace

// Every field is required. The first one that is missing or has the wrong type returns its error,
// and the partly filled record is dropped. The order of checks is number, then the four strings,
// then the nested refs, then created_at.
Result<pullRequest> decodePullRequest(const base::Json& record) {
  pullRequest pr;
  auto number = base::getInt64(record, "number");
  if (!number) return std::unexpected(number.error());
  pr.Number = *number;
  // Each pair binds a key to a pointer into pr, so one loop fills four fields.
  for (auto [key, target] : {std::pair{"title", &pr.Title}, std::pair{"state", &pr.State},
                             std::pair{"body", &pr.Body}, std::pair{"html_url", &pr.HTMLURL}}) {
    auto text = base::getString(record, key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  // Reads one level deep, for example user.login becomes UserLogin and head.ref becomes HeadRef.
  for (auto [outer, inner, target] :
       {std::tuple{"user", "login", &pr.UserLogin}, std::tuple{"head", "ref", &pr.HeadRef},
        std::tuple{"base", "ref", &pr.BaseRef}}) {
    auto text = getNestedString(record, outer, inner);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto created = getTime(record, "created_at");
  if (!created) return std::unexpected(created.error());
  pr.CreatedAt = *created;
  return pr;
}

Result<pullRequest> createPullRequest(std::string_view baseURL, std::string_view repo,
                                      const std::string& token, const std::string& title,
                                      const std::string& body, const std::string& head,
                                      const std::string& baseBranch) {
  // Keys are assigned alphabetically, so the body reads {"base","body","head","title"}.
  base::OrderedJson request = base::OrderedJson::object();
  request["base"] = baseBranch;
  request["body"] = body;
  request["head"] = head;
  request["title"] = title;
  auto answer = forgejoPost(baseURL, fmt::format("repos/{}/pulls", repo), token, requestJSON(request));
  // Transport and status failures are prefixed with "create PR". On success, the answer body is
  // decoded as the new pull request.
  if (!answer) return failWrap("create PR", answer.error());
  return decodeBody(answer->body, kParsing, decodePullRequest);
}

Result<std::vector<pullRequest>> listPullRequests(std::string_view baseURL, std::string_view repo,
                                                  std::string_view state, const std::string& token) {
  // Asks for a single page of at most 20. The state is put into the query as given. Errors are
  // passed through without a prefix.
  auto body = forgejoGet(baseURL, fmt::format("repos/{}/pulls?state={}&limit=20", repo, state), token);
  if (!body) return std::unexpected(body.error());
  return decodeBody(*body, kParsing, decodePullRequests);
}

Result<pullRequest> getPullRequest(std::string_view baseURL, std::string_view repo,
                                   std::int64_t number, const std::string& token) {
  auto body = forgejoGet(baseURL, fmt::format("repos/{}/pulls/{}", repo, number), token);
  if (!body) return std::unexpected(body.error());
  return decodeBody(*body, kParsing, decodePullRequest);
}

Result<std::vector<pullRequestComment>> getPullRequestComments(std::string_view baseURL,
                                                               std::string_view repo,
                                                               std::int64_t number,
                                                               const std::string& token) {
  // Comments are read through the issue endpoint with the same number, at most 50 of them.
  // Failures get the "fetching comments" prefix.
  auto body = forgejoGet(baseURL, fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number),
                         token);
  if (!body) return failWrap("fetching comments", body.error());
  return decodeBody(*body, "parsing comments", decodePullRequestComments);
}

Status mergePullRequest(std::string_view baseURL, std::string_view repo, std::int64_t number,
                        const std::string& style, const std::string& token) {
  base::OrderedJson request = base::OrderedJson::object();
  // The merge style is sent as given under the key "Do". The answer body is ignored, and only
  // failure matters.
  request["Do"] = style;
  auto answer = forgejoPost(baseURL, fmt::format("repos/{}/pulls/{}/merge", repo, number), token,
                            requestJSON(request));
  if (!answer) return failWrap(fmt::format("merge PR #{}", number), answer.error());
  return {};
}

Status closePullRequest(std::string_view baseURL, std::string_view repo, std::int64_t number,
                        const std::string& token) {
  base::OrderedJson request = base::OrderedJson::object();
  // Closing is a PATCH that sets state to "closed". Nothing is deleted.
  request["state"] = "closed";
  auto answer = forgejoPatch(baseURL, fmt::format("repos/{}/pulls/{}", repo, number), token,
                             requestJSON(request));
  if (!answer) return failWrap(fmt::format("close PR #{}", number), answer.error());
  return {};
}

std::string renderPullRequest(const pullRequest& pr) {
  // For example, number 7, title "Fix" and state "open" give "# #7 Fix (open)" followed by a blank
  // line.
  std::string out = fmt::format("# #{} {} ({})\n\n", pr.Number, pr.Title, pr.State);
  out += fmt::format("@{} · {} → {} · {}\n\n", pr.UserLogin, pr.HeadRef, pr.BaseRef, pr.HTMLURL);
  // An empty body shows a placeholder, so the section never ends up blank.
  out += pr.Body.empty() ? "_(no body)_\n" : pr.Body + "\n";
  return out;
}

std::string renderPullRequestTable(const std::vector<pullRequest>& prs) {
  if (prs.empty()) return "No pull requests found.\n";
  // The columns are 6, 10 and 40 wide, under a 90-dash rule. Titles are cut to 40 before padding
  // so that the URL column stays aligned.
  std::string out = padRight("INDEX", 6) + " " + padRight("STATE", 10) + " " +
                    padRight("TITLE", 40) + " URL\n" + std::string(90, '-') + "\n";
  for (const auto& pr : prs) {
    out += padRight(std::to_string(pr.Number), 6) + " " + padRight(pr.State, 10) + " " +
           padRight(cutTitle(pr.Title, 40), 40) + " " + pr.HTMLURL + "\n";
  }
  return out;
}

std::string pullRequestsJSON(const std::vector<pullRequest>& prs) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& pr : prs) {
    base::OrderedJson record = base::OrderedJson::object();
    // The output keys differ from the record's own fields: UserLogin becomes "author", the refs
    // become "head" and "base", and CreatedAt is written as RFC 3339 text.
    record["number"] = pr.Number;
    record["title"] = pr.Title;
    record["state"] = pr.State;
    record["author"] = pr.UserLogin;
    record["head"] = pr.HeadRef;
    record["base"] = pr.BaseRef;
    record["created_at"] = base::formatRFC3339(pr.CreatedAt);
    record["url"] = pr.HTMLURL;
    list.push_back(std::move(record));
  }
  return base::toJSON(list, {.indent = 2, .escapeHTML = true}) + "\n";
}

}  // namespace tolvo::forgejo
