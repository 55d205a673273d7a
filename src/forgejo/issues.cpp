/*
 * Issue and comment calls against the Forgejo REST API, plus the output formats for them. Each
 * server call builds a forgejoClient from the base URL and token, sends a request on a "repos/..."
 * path, and hands the answer body to decodeBody with a decoder. That decoder turns each JSON
 * record into an issueResponse or issueComment and fails on the first missing or mistyped field.
 * Request bodies are ordered JSON objects written with HTML escaping. The render functions turn
 * decoded records into Markdown, a fixed-width table or a JSON array, and the trailing helpers
 * handle number parsing, padding and title cutting.
 */
#include "forgejo/issues.h"

#include <utility>

#include <fmt/format.h>

#include "forgejo/client.h"

namespace tolvo::forgejo {
namespace {

// Prefix used for decode failures in all five server calls.
constexpr const char* kParsing = "parsing response";

// Builds the {"body": ...} object that is posted as a comment.
base::OrderedJson bodyOnly(const std::string& body) {
  base::OrderedJson object = base::OrderedJson::object();
  object["body"] = body;
  return object;
}

// Request bodies are written as Go's encoder writes them, with <, > and & escaped.
std::string requestJSON(const base::OrderedJson& value) {
  return base::toJSON(value, {.escapeHTML = true});
}

// decodeList applies decodeIssue to each element. The type string only appears in error text.
Result<std::vector<issueResponse>> decodeIssues(const base::Json& value) {
  return decodeList<issueResponse>(value, "[]forgejo.issueResponse", decodeIssue);
}

Result<std::vector<issueComment>> decodeComments(const base::Json& value) {
  return decodeList<issueComment>(value, "[]forgejo.issueComment", decodeComment);
}

}  // namespace

// Fields are read in a fixed order: number, title, state, body, html_url, user.login, created_at.
// The first failure is returned, so the error names the earliest bad field and no partial issue
// escapes.
Result<issueResponse> decodeIssue(const base::Json& record) {
  issueResponse issue;
  auto number = base::getInt64(record, "number");
  if (!number) return std::unexpected(number.error());
  issue.Number = *number;
  // Pairs each JSON key with the member it fills, so the four string fields share one
  // read-and-check path.
  for (auto [key, target] : {std::pair{"title", &issue.Title}, std::pair{"state", &issue.State},
                             std::pair{"body", &issue.Body}, std::pair{"html_url", &issue.HTMLURL}}) {
    auto text = base::getString(record, key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto login = getNestedString(record, "user", "login");
  if (!login) return std::unexpected(login.error());
  issue.UserLogin = std::move(*login);
  auto created = getTime(record, "created_at");
  if (!created) return std::unexpected(created.error());
  issue.CreatedAt = *created;
  return issue;
}

// Follows decodeIssue's pattern for id, body, user.login and created_at, and stops at the first
// failure.
Result<issueComment> decodeComment(const base::Json& record) {
  issueComment comment;
  auto id = base::getInt64(record, "id");
  if (!id) return std::unexpected(id.error());
  comment.ID = *id;
  auto body = base::getString(record, "body");
  if (!body) return std::unexpected(body.error());
  comment.Body = std::move(*body);
  auto login = getNestedString(record, "user", "login");
  if (!login) return std::unexpected(login.error());
  comment.UserLogin = std::move(*login);
  auto created = getTime(record, "created_at");
  if (!created) return std::unexpected(created.error());
  comment.CreatedAt = *created;
  return comment;
}

Result<issueResponse> getIssue(std::string_view baseURL, std::string_view repo,
                               std::int64_t number, const std::string& token) {
  // A request failure is passed on unchanged. Only decoding errors get the kParsing prefix.
  auto answer = forgejoClient(baseURL, token)
                    .doRequest("GET", fmt::format("repos/{}/issues/{}", repo, number));
  if (!answer) return std::unexpected(answer.error());
  return decodeBody(answer->body, kParsing, decodeIssue);
}

Result<std::vector<issueComment>> getIssueComments(std::string_view baseURL, std::string_view repo,
                                                   std::int64_t number, const std::string& token) {
  auto answer = forgejoClient(baseURL, token)
                    .doRequest("GET", fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number));
  if (!answer) return std::unexpected(answer.error());
  return decodeBody(answer->body, kParsing, decodeComments);
}

Result<std::vector<issueResponse>> listIssues(std::string_view baseURL, std::string_view repo,
                                              std::string_view state, const std::string& token) {
  auto answer = forgejoClient(baseURL, token)
                    .doRequest("GET", fmt::format("repos/{}/issues?type=issues&state={}&limit=50",
                                                  repo, state));
  if (!answer) return std::unexpected(answer.error());
  return decodeBody(answer->body, kParsing, decodeIssues);
}

Result<issueResponse> createIssue(std::string_view baseURL, std::string_view repo,
                                  const std::string& title, const std::string& body,
                                  const std::string& token) {
  // Keys are written in insertion order, so the request reads {"body":...,"title":...}.
  base::OrderedJson request = base::OrderedJson::object();
  request["body"] = body;
  request["title"] = title;
  auto answer = forgejoClient(baseURL, token)
                    .doRequest("POST", fmt::format("repos/{}/issues", repo), requestJSON(request));
  if (!answer) return std::unexpected(answer.error());
  return decodeBody(answer->body, kParsing, decodeIssue);
}

Result<std::int64_t> postCommentTo(std::string_view baseURL, std::string_view repo,
                                   std::int64_t number, const std::string& body,
                                   const std::string& token) {
  auto answer = forgejoClient(baseURL, token)
                    .doRequest("POST", fmt::format("repos/{}/issues/{}/comments", repo, number),
                               requestJSON(bodyOnly(body)));
  if (!answer) return std::unexpected(answer.error());
  // Only the id field of the created comment is read, and a missing or non-integer id fails the
  // decode.
  return decodeBody(answer->body, kParsing, [](const base::Json& record) {
    return base::getInt64(record, "id");
  });
}

// For issue 7, "Crash", state "open", the heading reads "# #7 Crash (open)" followed by a blank
// line. The author line shows the date only, not the time.
std::string renderIssue(const issueResponse& issue) {
  std::string out = fmt::format("# #{} {} ({})\n\n", issue.Number, issue.Title, issue.State);
  out += fmt::format("@{} · {} · {}\n\n", issue.UserLogin,
                     base::formatTime(issue.CreatedAt, "%Y-%m-%d"), issue.HTMLURL);
  // An empty body becomes the placeholder, so the view never ends on a bare heading.
  out += issue.Body.empty() ? "_(no body)_\n" : issue.Body + "\n";
  return out;
}

std::string renderComments(const std::vector<issueComment>& comments) {
  std::string out;
  for (const auto& c : comments) {
    // Each comment starts with "\n---\n", so the block separates itself from the issue body
    // printed before it.
    out += fmt::format("\n---\n**@{}** · {}\n\n{}\n", c.UserLogin,
                       base::formatTime(c.CreatedAt, "%Y-%m-%d %H:%M"), c.Body);
  }
  return out;
}

std::string renderIssueTable(const std::vector<issueResponse>& issues) {
  // An empty list gives only the message, with no header row.
  if (issues.empty()) return "No issues found.\n";
  // Header columns are padded to 6, 10 and 50 characters with single spaces between them, then a
  // 90-dash rule.
  std::string out = padRight("INDEX", 6) + " " + padRight("STATE", 10) + " " +
                    padRight("TITLE", 50) + " AUTHOR\n" + std::string(90, '-') + "\n";
  for (const auto& issue : issues) {
    out += padRight(std::to_string(issue.Number), 6) + " " + padRight(issue.State, 10) + " " +
           padRight(cutTitle(issue.Title, 50), 50) + " " + issue.UserLogin + "\n";
  }
  return out;
}

std::string issuesJSON(const std::vector<issueResponse>& issues) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& issue : issues) {
    base::OrderedJson record = base::OrderedJson::object();
    record["number"] = issue.Number;
    record["title"] = issue.Title;
    record["state"] = issue.State;
    record["author"] = issue.UserLogin;
    // Timestamps go out as RFC 3339 text, not in the format used by the Markdown views.
    record["created_at"] = base::formatRFC3339(issue.CreatedAt);
    record["url"] = issue.HTMLURL;
    list.push_back(std::move(record));
  }
  // Indented by two spaces, with <, > and & escaped, and ending in a newline.
  return base::toJSON(list, {.indent = 2, .escapeHTML = true}) + "\n";
}

// Takes one optional sign and then decimal digits only. "+12" gives 12, while "-0", "+", " 5" and
// "1e3" give nullopt.
std::optional<std::int64_t> parsePositiveNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || negative) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checks before multiplying. With 922337203685477580 so far, a final '7' fits (INT64_MAX), but
    // a final '8' gives (INT64_MAX-8)/10 = 922337203685477579, which the value exceeds, so it is
    // rejected.
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;  // past the 64-bit range
    value = value * 10 + (c - '0');
  }
  // Rejects all-zero input such as "000", which parses to 0.
  if (value <= 0) return std::nullopt;
  return value;
}

// Counts one character for each decoded rune, advancing by the bytes that rune used, so "é" (two
// bytes) takes one column. Text that is already wider is returned whole, not truncated.
std::string padRight(std::string_view text, size_t width) {
  size_t characters = 0;
  for (std::string_view rest = text; !rest.empty(); ++characters) {
    rest.remove_prefix(static_cast<size_t>(base::decodeRune(rest).width));
  }
  std::string out(text);
  if (characters < width) out.append(width - characters, ' ');
  return out;
}

// Works in bytes. With limit 50, a 49-byte title is kept, while a 50-byte title becomes its first
// 46 bytes plus "...", 49 bytes in all.
std::string cutTitle(std::string_view title, size_t limit) {
  if (title.size() < limit) return std::string(title);
  return std::string(title.substr(0, limit - 4)) + "...";
}

}  // namespace tolvo::forgejo
