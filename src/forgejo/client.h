// Forgejo REST access, API version 1. Every Forgejo command reaches the server through the pieces
// here: the base URL made from --host, requests built with the token and JSON headers, one
// exchange per request with a whole-exchange time limit, and the decoding of the answers.
//
// The main path is `forgejoClient::doRequest` (and its shorthands forgejoGet, forgejoPost,
// forgejoPatch): success below 300, otherwise "Forgejo returned HTTP %d: %s". The other members
// of the family (the CI reader, the admin client, workflow dispatch, repository migration) differ
// only in URL, authorization, when Content-Type is sent, time limit and how the status is judged,
// so they are made from the same parts: apiURL, RequestRules, buildRequest, newPostRequest,
// exchange and the error texts below.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvo::forgejo {

// ---- time limits ------------------------------------------------------------------------------

inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(15);

// The limit a new client gets when none is given: kRequestTimeout unless a test has set another
// one (to meet a server that never answers without waiting 15 seconds). Zero means no limit.
base::Duration requestTimeout();
void setRequestTimeout(base::Duration limit);

// ---- URLs -------------------------------------------------------------------------------------

// "https://" + host: the subsystem never speaks plain HTTP.
std::string baseURLForHost(std::string_view host);
// The URL without any trailing "/".
std::string trimTrailingSlashes(std::string_view url);
// "%s/api/v1/%s" of the base URL and the path with one leading "/" removed. The path keeps its
// own query string; nothing in it is escaped.
std::string apiURL(std::string_view baseURL, std::string_view path);

// ---- requests ---------------------------------------------------------------------------------

// "token " + token.
std::string tokenAuthorization(std::string_view token);
// "Basic " + base64 of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

// What sets the members of the request family apart when a request is built.
struct RequestRules {
  std::string authorization;       // the whole "Authorization" value; empty: no such header
  bool contentTypeAlways = false;  // the admin client labels even a request without a body
};

// A request to `url` with "Authorization" (when the rules give one), "Accept" and, with a body or
// when the rules say so, "Content-Type", each JSON as plain "application/json".
base::HttpRequest buildRequest(std::string_view method, std::string url,
                               std::optional<std::string> body, const RequestRules& rules);

// A POST to a full URL with the token, "Content-Type" and "Accept"; not sent. Fails only when the
// URL cannot be parsed. The caller sends it with its own client and judges the status.
Result<base::HttpRequest> newPostRequest(const std::string& url, std::string_view token,
                                         std::string body);

struct ApiResponse {
  std::string body;
  int status = 0;
};

// Sends the request and reads the whole answer. Only a transport failure (refused, name lookup,
// TLS, the time limit, too many redirects) is an error, in the HTTP client's words; the status
// is the final response's after redirects, not judged here. Nothing is retried.
Result<ApiResponse> exchange(const base::HttpClient& client, const base::HttpRequest& request);

// "Forgejo returned HTTP %d: %s" of the status and the body without surrounding white space.
Error statusError(int status, std::string_view body);

// ---- the main request path --------------------------------------------------------------------

// One configured connection: made anew for each request, shared by nothing.
struct forgejoClient {
  std::string baseURL;  // "https://" + host, trailing "/" removed
  std::string token;
  base::HttpClient http;

  forgejoClient(std::string_view baseURL, std::string token,
                base::Duration timeout = requestTimeout());

  // `do` of the main path: the path is relative to "/api/v1/" (one leading "/" is dropped). A
  // status below 300 gives the body and the status; another status gives statusError; a
  // transport failure is returned unchanged.
  Result<ApiResponse> doRequest(std::string_view method, std::string_view path,
                                std::optional<std::string> body = std::nullopt) const;
};

Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path,
                               const std::string& token);
Result<ApiResponse> forgejoPost(std::string_view baseURL, std::string_view path,
                                const std::string& token, std::string body);
Result<ApiResponse> forgejoPatch(std::string_view baseURL, std::string_view path,
                                 const std::string& token, std::string body);

// ---- decoding answers -------------------------------------------------------------------------
//
// Keys a record does not name are ignored, missing keys and null leave a field empty, a value of
// the wrong kind is an error. Callers wrap errors as "parsing response: %w" unless told otherwise.

// The body as one JSON value; text that is not JSON (an HTML error page, a cut-off answer) is an
// error such as "invalid character '<' looking for beginning of value".
Result<base::Json> parseBody(std::string_view body);

// An RFC 3339 time stamp, kept in the offset the server gave; the zero time when absent or null.
Result<base::Time> getTime(const base::Json& record, std::string_view key);
// record[outer][inner] as text ("user" -> "login", "head" -> "ref"), "" when absent or null.
Result<std::string> getNestedString(const base::Json& record, std::string_view outer,
                                    std::string_view inner);

// A JSON array decoded element by element; null gives an empty list, anything but an array is
// an error naming `typeName` ("[]issueResponse").
template <class T, class Decode>
Result<std::vector<T>> decodeList(const base::Json& value, std::string_view typeName,
                                  Decode decodeOne) {
  std::vector<T> list;
  if (value.is_null()) return list;
  if (!value.is_array()) {
    return failf("json: cannot unmarshal {} into Go value of type {}", value.type_name(),
                 typeName);
  }
  list.reserve(value.size());
  for (const auto& item : value) {
    Result<T> one = decodeOne(item);
    if (!one) return std::unexpected(one.error());
    list.push_back(std::move(*one));
  }
  return list;
}

// A body decoded by `decode` (Json -> Result<T>), with both parse and shape errors wrapped in
// `context` ("parsing response").
template <class Decode>
auto decodeBody(std::string_view body, std::string_view context, Decode decode)
    -> decltype(decode(std::declval<const base::Json&>())) {
  auto json = parseBody(body);
  if (!json) return failWrap(context, json.error());
  auto value = decode(*json);
  if (!value) return failWrap(context, value.error());
  return value;
}

}  // namespace tolvo::forgejo
