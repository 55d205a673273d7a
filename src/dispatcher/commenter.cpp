/*
 * Posts one comment to Forgejo's issue comments endpoint as a JSON object, authenticating with the
 * "token" scheme. Transport failures are returned unchanged. Any status of 300 or more becomes an
 * error quoting the trimmed body, e.g. "Forgejo returned HTTP 403: token lacks scope".
 */
#include "dispatcher/commenter.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"

namespace tolvo::dispatcher {

HTTPCommenter::HTTPCommenter(std::string baseURL, std::string token,
                             std::shared_ptr<const base::HttpClient> client)
    : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

Status HTTPCommenter::PostComment(const std::string& repo, std::int64_t issue,
                                  const std::string& body) {
  const std::string url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", BaseURL, repo, issue);
  auto res = Client->postJSON(url, base::toJSON(base::Json{{"body", body}}),
                              {{"Authorization", "token " + Token}});
  if (!res) return std::unexpected(res.error());
  if (res->status < 300) return {};
  return failf("Forgejo returned HTTP {}: {}", res->status, base::trimSpace(res->body));
}

}  // namespace tolvo::dispatcher
