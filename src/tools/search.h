// Read-only search front ends: `tolvo search` asks the cluster's Typesense for indexed Forgejo
// issues, Jellyfin media and AudiobookShelf items; `tolvo codesearch` asks a Sourcebot server for
// indexed repositories and matching code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace tolvo::tools {

// Every Typesense and Sourcebot request gets this long.
inline constexpr std::chrono::seconds kSearchTimeout{15};

// ---- Typesense ---------------------------------------------------------------------------------

struct typesenseHit {
  base::Json document;  // field name -> any JSON value
};

struct typesenseSearchResult {
  std::vector<typesenseHit> hits;
  std::int64_t found = 0;  // all matches in the collection, not just the hits returned
};

using docPrinter = std::function<void(std::ostream&, const base::Json& document)>;

struct searchTarget {
  std::string label;
  std::string coll;
  std::string queryBy;  // comma-separated fields
  docPrinter printDoc;
};

// Forgejo issues/PRs, Jellyfin media, AudiobookShelf: the order of searching and printing.
const std::vector<searchTarget>& searchTargets();

// Each line starts with two blanks; the URL line only when the document has a url.
void printIssueDoc(std::ostream& out, const base::Json& doc);
void printMediaDoc(std::ostream& out, const base::Json& doc);
void printBookDoc(std::ostream& out, const base::Json& doc);

// $TYPESENSE_API_KEY, else ~/.config/tolvo/typesense-token (trimmed, not empty).
Result<std::string> resolveTypesenseToken();
// $TYPESENSE_URL when set and not empty (taken whole), else "http://" + host.
std::string typesenseBaseURL(const std::string& host);

// GET <base>/collections/<coll>/documents/search?per_page=..&q=..&query_by=..; only 200 counts.
Result<typesenseSearchResult> typesenseSearch(const base::HttpClient& client,
                                              const std::string& baseURL, const std::string& apiKey,
                                              const std::string& coll, const std::string& query,
                                              std::int64_t perPage, const std::string& queryBy);

struct searchOptions {
  std::string host;
  std::int64_t perPage = 10;
  bool forgejo = false, jellyfin = false, abs = false;  // none set: all targets
};

// The `search` command. Only a missing key fails it; a failing collection is a warning on `err`.
Status runSearch(const base::HttpClient& client, const searchOptions& options,
                 const std::string& query, std::ostream& out, std::ostream& err);

// ---- Sourcebot ---------------------------------------------------------------------------------

struct sourcebotRepo {
  std::int64_t repoId = 0;
  std::string repoName, repoDisplayName, codeHostType, webUrl, indexedAt;
};

// Sent as JSON with the keys in this order; a zero count is left out.
struct sourcebotSearchRequest {
  std::string query;
  std::int64_t matches = 0;
  std::int64_t contextLines = 0;
  std::int64_t maxFileCount = 0;

  std::string toJSON() const;
};

struct sourcebotChunk {
  std::string content;                        // the matched lines with any context
  std::int64_t contentStartLine = 0;          // contentStart.lineNumber
  std::vector<std::int64_t> matchStartLines;  // matchRanges[i].start.lineNumber
};

struct sourcebotFile {
  std::string fileName;  // fileName.text
  std::string repository, language, webUrl;
  std::vector<std::string> branches;
  std::vector<sourcebotChunk> chunks;
};

struct sourcebotStats {
  std::int64_t totalMatchCount = 0, actualMatchCount = 0, fileCount = 0;
  std::int64_t duration = 0;  // nanoseconds
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> files;
  bool isSearchExhaustive = false;
  sourcebotStats stats;
};

// $SOURCEBOT_TOKEN, else ~/.config/tolvo/sourcebot-token (trimmed, not empty).
Result<std::string> resolveSourcebotToken();

Result<std::vector<sourcebotRepo>> parseSourcebotRepos(std::string_view body);
Result<sourcebotSearchResponse> parseSourcebotSearchResponse(std::string_view body);

// GET <base>/api/repos.
Result<std::vector<sourcebotRepo>> sourcebotListRepos(const base::HttpClient& client,
                                                      const std::string& baseURL,
                                                      const std::string& apiKey);
// POST <base>/api/search.
Result<sourcebotSearchResponse> sourcebotSearch(const base::HttpClient& client,
                                                const std::string& baseURL,
                                                const std::string& apiKey,
                                                const sourcebotSearchRequest& request);

void printSourcebotRepos(std::ostream& out, const std::vector<sourcebotRepo>& repos);
void printSourcebotResults(std::ostream& out, const sourcebotSearchResponse& response,
                           bool withStats);

// The `codesearch repos` and `codesearch search` commands; `host` is a host name (https).
Status runCodesearchRepos(const base::HttpClient& client, const std::string& host,
                          std::ostream& out);
Status runCodesearchSearch(const base::HttpClient& client, const std::string& host,
                           const sourcebotSearchRequest& request, bool withStats,
                           std::ostream& out);

}  // namespace tolvo::tools
