/*
 * Helpers for building and sending Forgejo API requests, plus readers for fields of its JSON
 * records. A host becomes an https base URL; apiURL joins it with a path under /api/v1;
 * buildRequest adds token or Basic authorization and JSON Accept and Content-Type headers.
 * forgejoClient combines these: doRequest builds the request, sends it with its HTTP client, and
 * turns any status of 300 or above into an error carrying the trimmed body. forgejoGet,
 * forgejoPost and forgejoPatch build a new client for each call. The request timeout is a
 * process-wide atomic that setRequestTimeout changes and requestTimeout reads.
 */
#include "forgejo/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/url.h"

namespace tolvo::forgejo {
namespace {

constexpr const char* kJSON = "application/json";

// A function-local static is created on first use. It stores the count of kRequestTimeout in the
// same units that requestTimeout reads back.
std::atomic<std::int64_t>& limitNanos() {
  static std::atomic<std::int64_t> nanos{kRequestTimeout.count()};
  return nanos;
}

// Standard padded base64: each group of 3 input bytes becomes 4 characters.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Output is 4 characters per started 3-byte group; 5 bytes give 8.
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      // A short last group is padded with zero bytes. For "ab", n = 2 and v = 0x616200.
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // n input bytes yield n + 1 characters, and the rest of the group is "=". So "ab" ends with
      // exactly one "=".
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

// The member of `record` named `key`, matched exactly first and then regardless of ASCII case,
// as the typed getters of base match; nullptr when absent or null.
const base::Json* field(const base::Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const base::Json* folded = nullptr;
  for (const auto& [k, v] : record.items()) {
    // An exact match wins at once, even if a case-folded match was seen earlier.
    if (k == key) return v.is_null() ? nullptr : &v;
    // Only the first case-folded match is kept. Keys of a different length cannot match.
    if (folded == nullptr && k.size() == key.size()) {
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(k[i])) ==
               std::tolower(static_cast<unsigned char>(key[i]));
      }
      if (same) folded = &v;
    }
  }
  // A member whose value is null counts as absent.
  return folded == nullptr || folded->is_null() ? nullptr : folded;
}

}  // namespace

base::Duration requestTimeout() { return base::Duration(limitNanos().load()); }

// Stored atomically, so a new limit is visible to requestTimeout calls on other threads.
void setRequestTimeout(base::Duration limit) { limitNanos().store(limit.count()); }

std::string baseURLForHost(std::string_view host) { return "https://" + std::string(host); }

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string apiURL(std::string_view baseURL, std::string_view path) {
  // One leading slash is dropped, so "/repos/o" and "repos/o" give the same URL.
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/api/v1/{}", baseURL, path);
}

std::string tokenAuthorization(std::string_view token) { return "token " + std::string(token); }

std::string basicAuthorization(std::string_view user, std::string_view password) {
  return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

base::HttpRequest buildRequest(std::string_view method, std::string url,
                               std::optional<std::string> body, const RequestRules& rules) {
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  // An empty authorization leaves out the header entirely.
  if (!rules.authorization.empty()) request.headers.emplace_back("Authorization", rules.authorization);
  request.headers.emplace_back("Accept", kJSON);
  // Content-Type is sent when there is a body, or when the rules demand it even without one.
  if (body || rules.contentTypeAlways) request.headers.emplace_back("Content-Type", kJSON);
  if (body) request.body = std::move(*body);
  return request;
}

Result<base::HttpRequest> newPostRequest(const std::string& url, std::string_view token,
                                         std::string body) {
  // The URL is parsed only to reject a malformed one; the request keeps the original string.
  if (auto parsed = base::parseURL(url); !parsed) return std::unexpected(parsed.error());
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", tokenAuthorization(token)},
                     {"Content-Type", kJSON},
                     {"Accept", kJSON}};
  request.body = std::move(body);
  return request;
}

Result<ApiResponse> exchange(const base::HttpClient& client, const base::HttpRequest& request) {
  // The status is not checked here; callers decide what counts as failure.
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  return ApiResponse{std::move(response->body), response->status};
}

Error statusError(int status, std::string_view body) {
  // Leading and trailing whitespace of the body is trimmed in the message.
  return Error(fmt::format("Forgejo returned HTTP {}: {}", status, base::trimSpace(body)));
}

forgejoClient::forgejoClient(std::string_view baseURL, std::string token, base::Duration timeout)
    : baseURL(trimTrailingSlashes(baseURL)), token(std::move(token)), http(timeout) {}

Result<ApiResponse> forgejoClient::doRequest(std::string_view method, std::string_view path,
                                             std::optional<std::string> body) const {
  auto request = buildRequest(method, apiURL(baseURL, path), std::move(body),
                              {.authorization = tokenAuthorization(token)});
  auto response = exchange(http, request);
  if (!response) return response;
  // Any status below 300 is returned as a success together with its body.
  if (response->status < 300) return response;
  return std::unexpected(statusError(response->status, response->body));
}

Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path,
                               const std::string& token) {
  // A fresh client is built per call; only the body is kept, and the status is dropped.
  auto response = forgejoClient(baseURL, token).doRequest("GET", path);
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

Result<ApiResponse> forgejoPost(std::string_view baseURL, std::string_view path,
                                const std::string& token, std::string body) {
  return forgejoClient(baseURL, token).doRequest("POST", path, std::move(body));
}

Result<ApiResponse> forgejoPatch(std::string_view baseURL, std::string_view path,
                                 const std::string& token, std::string body) {
  return forgejoClient(baseURL, token).doRequest("PATCH", path, std::move(body));
}

Result<base::Json> parseBody(std::string_view body) { return base::parseJSON(body); }

Result<base::Time> getTime(const base::Json& record, std::string_view key) {
  // A null record is read as one with no fields; any other non-object is an error.
  if (!record.is_null() && !record.is_object()) {
    return failf("json: cannot unmarshal {} into an object", record.type_name());
  }
  const base::Json* v = field(record, key);
  // A missing or null field gives the zero time, not an error.
  if (v == nullptr) return base::Time{};
  if (!v->is_string()) {
    return failf("json: cannot unmarshal {} into field {} of type time.Time", v->type_name(), key);
  }
  return base::parseRFC3339(v->get_ref<const std::string&>());
}

Result<std::string> getNestedString(const base::Json& record, std::string_view outer,
                                    std::string_view inner) {
  auto nested = base::getObject(record, outer);
  if (!nested) return std::unexpected(nested.error());
  // A missing or null outer object gives an empty string rather than an error.
  if (*nested == nullptr) return std::string();
  return base::getString(**nested, inner);
}

}  // namespace tolvo::forgejo
