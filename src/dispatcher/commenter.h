// How the dispatcher answers people: a comment on the Forgejo issue or pull request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace tolvo::dispatcher {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Posts `body` as a comment on issue (or pull request) `issue` of `repo` (owner/name).
  virtual Status PostComment(const std::string& repo, std::int64_t issue,
                             const std::string& body) = 0;
};

// Comments through the Forgejo REST API under one account's token.
class HTTPCommenter final : public ForgejoCommenter {
 public:
  // `client` carries the time limit (dispatcher run gives 10 seconds); per-slot commenters
  // share the default one's client.
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const base::HttpClient> client);

  Status PostComment(const std::string& repo, std::int64_t issue, const std::string& body) override;

  const std::string BaseURL;  // scheme and host, no trailing slash
  const std::string Token;
  const std::shared_ptr<const base::HttpClient> Client;
};

}  // namespace tolvo::dispatcher
