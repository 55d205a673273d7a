/*
 * Queries two search services over HTTP and prints their results as plain text. The Typesense half
 * resolves an API key, sends one GET per selected collection from a fixed target table, parses the
 * found count and the hit documents, and passes each document to that target's print function; a
 * failing collection only adds a warning. The Sourcebot half lists indexed repositories or posts a
 * JSON search request, parses files, chunks and stats into plain structs, and prints one line per
 * chunk. Keys come from an environment variable first, then a file under ~/.config/tolvo/. Bad
 * statuses become "<service> returned HTTP <status>: <trimmed body>" and parse errors are wrapped
 * with "parsing response".
 */
#include "tools/search.h"

#include <ostream>

#include <fmt/core.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"

namespace tolvo::tools {
namespace {

// Binds the value of a Result or returns its error from the enclosing function.
#define TOLVO_TRY(name, expr)                                      \
  auto name##Result = (expr);                                      \
  if (!name##Result) return std::unexpected(name##Result.error()); \
  auto name = std::move(*name##Result)

// A document field as text: missing or not a string counts as empty.
std::string docString(const base::Json& doc, const char* key) {
  // A document that is not an object (null, array, number) reads as empty here instead of reaching
  // find.
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  // A present key holding a non-string, such as a number under "title", also reads as empty, so
  // the printers never fail on odd documents.
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

void printURLLine(std::ostream& out, const base::Json& doc) {
  // A missing or empty url prints no line at all, not a blank one.
  if (std::string url = docString(doc, "url"); !url.empty()) out << "  " << url << "\n";
}

// The key from the variable, else the trimmed content of the file under ~/.config/tolvo/.
Result<std::string> resolveKey(const char* variable, const char* file, const char* missing) {
  // An empty variable counts as unset and falls through to the file.
  if (std::string v = base::getEnv(variable); !v.empty()) return v;
  if (auto home = base::homeDir()) {
    if (auto text = base::readFile(*home + "/.config/tolvo/" + file)) {
      // Surrounding whitespace is dropped, so "abc\n" in the file gives "abc"; a file holding only
      // whitespace falls through to the missing-key error.
      if (auto key = base::trimSpace(*text); !key.empty()) return std::string(key);
    }
  }
  return fail(missing);
}

// Pads to `width` characters counted as Unicode code points, as a %-50s would.
std::string padRight(const std::string& s, size_t width) {
  size_t runes = 0;
  // Each step removes one decoded rune's byte width, so "aü" counts 2 runes though it is 3 bytes,
  // and padding it to 5 adds three spaces.
  for (std::string_view rest = s; !rest.empty(); ++runes) rest.remove_prefix(base::decodeRune(rest).width);
  // Strings already at or past the width come back unchanged and are never cut.
  return runes >= width ? s : s + std::string(width - runes, ' ');
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Result<typesenseSearchResult> parseTypesenseResult(std::string_view body) {
  TOLVO_TRY(json, base::parseJSON(body));
  typesenseSearchResult result;
  // The found count is required to parse; its error fails the whole result before hits are read.
  TOLVO_TRY(found, base::getInt64(json, "found"));
  result.found = found;
  TOLVO_TRY(hits, base::getArray(json, "hits"));
  // With no hits array, the result keeps its found count and an empty hit list.
  if (hits == nullptr) return result;
  for (const base::Json& hit : *hits) {
    TOLVO_TRY(doc, base::getObject(hit, "document"));
    // A hit without a document still keeps its place as an empty object, so it prints with blank
    // fields instead of vanishing.
    result.hits.push_back({doc == nullptr ? base::Json::object() : *doc});
  }
  return result;
}

// Both sit below an object key that may be absent: {"start": {"lineNumber": 42}}.
Result<std::int64_t> nestedLineNumber(const base::Json& record, const char* key) {
  TOLVO_TRY(inner, base::getObject(record, key));
  if (inner == nullptr) return 0;
  return base::getInt64(*inner, "lineNumber");
}

Result<sourcebotChunk> parseChunk(const base::Json& json) {
  sourcebotChunk chunk;
  TOLVO_TRY(content, base::getString(json, "content"));
  chunk.content = std::move(content);
  TOLVO_TRY(start, nestedLineNumber(json, "contentStart"));
  chunk.contentStartLine = start;
  TOLVO_TRY(ranges, base::getArray(json, "matchRanges"));
  if (ranges != nullptr) {
    for (const base::Json& range : *ranges) {
      // Start lines are kept in match order; the printer shows only the first one.
      TOLVO_TRY(line, nestedLineNumber(range, "start"));
      chunk.matchStartLines.push_back(line);
    }
  }
  return chunk;
}

Result<sourcebotFile> parseFile(const base::Json& json) {
  sourcebotFile file;
  TOLVO_TRY(name, base::getObject(json, "fileName"));
  // The name sits inside a fileName object's "text"; without that object fileName stays empty.
  if (name != nullptr) {
    TOLVO_TRY(text, base::getString(*name, "text"));
    file.fileName = std::move(text);
  }
  TOLVO_TRY(repository, base::getString(json, "repository"));
  TOLVO_TRY(language, base::getString(json, "language"));
  TOLVO_TRY(webUrl, base::getString(json, "webUrl"));
  TOLVO_TRY(branches, base::getStringList(json, "branches"));
  file.repository = std::move(repository);
  file.language = std::move(language);
  file.webUrl = std::move(webUrl);
  file.branches = std::move(branches);
  TOLVO_TRY(chunks, base::getArray(json, "chunks"));
  if (chunks != nullptr) {
    for (const base::Json& c : *chunks) {
      TOLVO_TRY(chunk, parseChunk(c));
      file.chunks.push_back(std::move(chunk));
    }
  }
  return file;
}

// "Typesense returned HTTP 404: Not Found"
Error statusError(const char* service, const base::HttpResponse& resp) {
  return Error(fmt::format("{} returned HTTP {}: {}", service, resp.status, base::trimSpace(resp.body)));
}

}  // namespace

// ---- Typesense ---------------------------------------------------------------------------------

void printIssueDoc(std::ostream& out, const base::Json& doc) {
  // For example "  [tolvo/issue] Title (open)", with each missing field left blank.
  out << fmt::format("  [{}/{}] {} ({})\n", docString(doc, "repo"), docString(doc, "kind"),
                     docString(doc, "title"), docString(doc, "state"));
  printURLLine(out, doc);
}

void printMediaDoc(std::ostream& out, const base::Json& doc) {
  const std::string kind = docString(doc, "kind"), title = docString(doc, "title");
  // The year is read as any JSON number and only a positive one is printed, cut to an integer:
  // 1999.0 prints as 1999.
  double year = 0;
  if (doc.is_object()) {
    if (auto it = doc.find("year"); it != doc.end() && it->is_number()) year = it->get<double>();
  }
  if (year > 0) {
    out << fmt::format("  [{}] {} ({})\n", kind, title, static_cast<std::int64_t>(year));
  } else {
    out << fmt::format("  [{}] {}\n", kind, title);
  }
  printURLLine(out, doc);
}

void printBookDoc(std::ostream& out, const base::Json& doc) {
  const std::string kind = docString(doc, "kind"), title = docString(doc, "title"),
                    author = docString(doc, "author");
  if (!author.empty()) {
    // The dash separator appears only when an author is present.
    out << fmt::format("  [{}] {} \u2014 {}\n", kind, title, author);
  } else {
    out << fmt::format("  [{}] {}\n", kind, title);
  }
  printURLLine(out, doc);
}

const std::vector<searchTarget>& searchTargets() {
  // The order must match the selected array in runSearch, which indexes these targets by position
  // as forgejo, jellyfin, abs.
  static const std::vector<searchTarget> targets = {
      {"Forgejo issues/PRs", "forgejo_issues", "title,body", printIssueDoc},
      {"Jellyfin media", "jellyfin_media", "title,overview", printMediaDoc},
      {"AudiobookShelf", "audiobookshelf_items", "title,author,description", printBookDoc},
  };
  return targets;
}

Result<std::string> resolveTypesenseToken() {
  return resolveKey("TYPESENSE_API_KEY", "typesense-token",
                    "no Typesense token found; set TYPESENSE_API_KEY or write token to "
                    "~/.config/tolvo/typesense-token");
}

std::string typesenseBaseURL(const std::string& host) {
  // TYPESENSE_URL replaces the whole base, scheme included; otherwise the host is reached over
  // plain http.
  if (std::string url = base::getEnv("TYPESENSE_URL"); !url.empty()) return url;
  return "http://" + host;
}

Result<typesenseSearchResult> typesenseSearch(const base::HttpClient& client,
                                              const std::string& baseURL, const std::string& apiKey,
                                              const std::string& coll, const std::string& query,
                                              std::int64_t perPage, const std::string& queryBy) {
  // For example
  // <base>/collections/forgejo_issues/documents/search?per_page=10&q=...&query_by=title,body.
  const std::string url =
      fmt::format("{}/collections/{}/documents/search", baseURL, coll) + "?" +
      base::encodeQuery({{"per_page", std::to_string(perPage)}, {"q", query}, {"query_by", queryBy}});
  TOLVO_TRY(resp, client.get(url, {{"X-TYPESENSE-API-KEY", apiKey}}));
  // Only exactly 200 counts as success here, while the Sourcebot calls accept any status below
  // 300.
  if (resp.status != 200) return std::unexpected(statusError("Typesense", resp));
  auto result = parseTypesenseResult(resp.body);
  if (!result) return failWrap("parsing response", result.error());
  return result;
}

Status runSearch(const base::HttpClient& client, const searchOptions& options,
                 const std::string& query, std::ostream& out, std::ostream& err) {
  // A missing token fails the command before any collection is queried.
  TOLVO_TRY(key, resolveTypesenseToken());
  const std::string baseURL = typesenseBaseURL(options.host);
  // With no collection flag set, every target is searched.
  const bool all = !options.forgejo && !options.jellyfin && !options.abs;
  const bool selected[] = {options.forgejo, options.jellyfin, options.abs};

  bool printed = false;
  const auto& targets = searchTargets();
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!all && !selected[i]) continue;
    const searchTarget& t = targets[i];
    auto result = typesenseSearch(client, baseURL, key, t.coll, query, options.perPage, t.queryBy);
    if (!result) {
      // One collection down should not hide what the others found.
      err << fmt::format("warn: {}: {}\n", t.label, result.error().message());
      continue;
    }
    // A collection that found nothing prints no header at all.
    if (result->found == 0) continue;
    out << fmt::format("## {} ({} result(s))\n\n", t.label, result->found);
    for (const typesenseHit& hit : result->hits) {
      t.printDoc(out, hit.document);
      out << "\n";
    }
    printed = true;
  }
  // When every collection failed or found nothing, this line still goes to out, and the status
  // stays success even if all of them only warned.
  if (!printed) out << "No results.\n";
  return {};
}

// ---- Sourcebot ---------------------------------------------------------------------------------

std::string sourcebotSearchRequest::toJSON() const {
  // The ordered object keeps query first and the optional keys in the order they are added.
  base::OrderedJson j = {{"query", query}};
  // Zero means unset for each of these three fields, and the key is left out of the body.
  if (matches != 0) j["matches"] = matches;
  if (contextLines != 0) j["contextLines"] = contextLines;
  if (maxFileCount != 0) j["maxFileCount"] = maxFileCount;
  // HTML-escaped like every JSON body we send, so it matches what our Go services write.
  return base::toJSON(j, {.escapeHTML = true});
}

Result<std::string> resolveSourcebotToken() {
  return resolveKey("SOURCEBOT_TOKEN", "sourcebot-token",
                    "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                    "~/.config/tolvo/sourcebot-token");
}

Result<std::vector<sourcebotRepo>> parseSourcebotRepos(std::string_view body) {
  TOLVO_TRY(json, base::parseJSON(body));
  std::vector<sourcebotRepo> repos;
  // A JSON null body is an empty repository list, not an error.
  if (json.is_null()) return repos;
  // An object body, for example, fails with "json: cannot unmarshal object into a list of
  // repositories".
  if (!json.is_array()) return fail("json: cannot unmarshal " + std::string(json.type_name()) +
                                    " into a list of repositories");
  for (const base::Json& item : json) {
    sourcebotRepo r;
    TOLVO_TRY(id, base::getInt64(item, "repoId"));
    TOLVO_TRY(name, base::getString(item, "repoName"));
    TOLVO_TRY(display, base::getString(item, "repoDisplayName"));
    TOLVO_TRY(hostType, base::getString(item, "codeHostType"));
    TOLVO_TRY(webUrl, base::getString(item, "webUrl"));
    TOLVO_TRY(indexedAt, base::getString(item, "indexedAt"));
    repos.push_back({id, name, display, hostType, webUrl, indexedAt});
  }
  return repos;
}

Result<sourcebotSearchResponse> parseSourcebotSearchResponse(std::string_view body) {
  TOLVO_TRY(json, base::parseJSON(body));
  sourcebotSearchResponse resp;
  TOLVO_TRY(files, base::getArray(json, "files"));
  if (files != nullptr) {
    for (const base::Json& f : *files) {
      TOLVO_TRY(file, parseFile(f));
      resp.files.push_back(std::move(file));
    }
  }
  TOLVO_TRY(exhaustive, base::getBool(json, "isSearchExhaustive"));
  resp.isSearchExhaustive = exhaustive;
  TOLVO_TRY(stats, base::getObject(json, "stats"));
  // Without a stats object, resp.stats keeps its default values, which the header then prints.
  if (stats != nullptr) {
    TOLVO_TRY(total, base::getInt64(*stats, "totalMatchCount"));
    TOLVO_TRY(actual, base::getInt64(*stats, "actualMatchCount"));
    TOLVO_TRY(fileCount, base::getInt64(*stats, "fileCount"));
    TOLVO_TRY(duration, base::getInt64(*stats, "duration"));
    resp.stats = {total, actual, fileCount, duration};
  }
  return resp;
}

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const base::HttpClient& client,
                                                      const std::string& baseURL,
                                                      const std::string& apiKey) {
  TOLVO_TRY(resp, client.get(baseURL + "/api/repos", {{"X-Sourcebot-Api-Key", apiKey}}));
  // Any status from 300 up is an error; every status below 300 goes on to parsing.
  if (resp.status >= 300) return std::unexpected(statusError("Sourcebot", resp));
  auto repos = parseSourcebotRepos(resp.body);
  if (!repos) return failWrap("parsing response", repos.error());
  return repos;
}

Result<sourcebotSearchResponse> sourcebotSearch(const base::HttpClient& client,
                                                const std::string& baseURL,
                                                const std::string& apiKey,
                                                const sourcebotSearchRequest& request) {
  TOLVO_TRY(resp, client.postJSON(baseURL + "/api/search", request.toJSON(),
                                  {{"X-Sourcebot-Api-Key", apiKey}}));
  if (resp.status >= 300) return std::unexpected(statusError("Sourcebot", resp));
  auto result = parseSourcebotSearchResponse(resp.body);
  if (!result) return failWrap("parsing response", result.error());
  return result;
}

void printSourcebotRepos(std::ostream& out, const std::vector<sourcebotRepo>& repos) {
  if (repos.empty()) {
    out << "No repositories indexed.\n";
    return;
  }
  // Names are padded to 50 code points so the URLs line up whenever the names are shorter than
  // that.
  for (const sourcebotRepo& r : repos) out << padRight(r.repoName, 50) << "  " << r.webUrl << "\n";
}

void printSourcebotResults(std::ostream& out, const sourcebotSearchResponse& resp, bool withStats) {
  if (resp.files.empty()) {
    out << "No results.\n";
    return;
  }
  // The counts come from stats rather than from the files list, which may hold fewer files than
  // fileCount.
  out << fmt::format("# {} match(es) across {} file(s)", resp.stats.totalMatchCount,
                     resp.stats.fileCount);
  if (!resp.isSearchExhaustive) out << " (results truncated \u2014 use --files or narrow your query)";
  out << "\n\n";
  for (const sourcebotFile& f : resp.files) {
    if (f.language.empty()) {
      out << fmt::format("## {}  [{}]\n", f.fileName, f.repository);
    } else {
      out << fmt::format("## {}  [{}]  ({})\n", f.fileName, f.repository, f.language);
    }
    if (!f.webUrl.empty()) out << "   " << f.webUrl << "\n";
    for (const sourcebotChunk& c : f.chunks) {
      // The first match tells the line a reader is looking for; the content may start earlier
      // when context lines were asked for.
      const std::int64_t line = c.matchStartLines.empty() ? c.contentStartLine : c.matchStartLines[0];
      // Only trailing newlines are trimmed, so a chunk ending in "\n\n" prints as "   L42: text",
      // while inner newlines stay.
      out << fmt::format("   L{}: {}\n", line, trimTrailingNewlines(c.content));
    }
    out << "\n";
  }
  if (withStats) {
    // The duration is divided as nanoseconds into whole milliseconds, so 2'500'000 prints as 2ms,
    // and the bool prints as true or false.
    out << fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n",
                       resp.files.size(), resp.stats.fileCount, resp.stats.totalMatchCount,
                       resp.stats.duration / 1'000'000, resp.isSearchExhaustive);
  }
}

Status runCodesearchRepos(const base::HttpClient& client, const std::string& host,
                          std::ostream& out) {
  TOLVO_TRY(key, resolveSourcebotToken());
  // Sourcebot is always reached over https at the given host, with no environment override like
  // Typesense's.
  TOLVO_TRY(repos, sourcebotListRepos(client, "https://" + host, key));
  printSourcebotRepos(out, repos);
  return {};
}

Status runCodesearchSearch(const base::HttpClient& client, const std::string& host,
                           const sourcebotSearchRequest& request, bool withStats,
                           std::ostream& out) {
  TOLVO_TRY(key, resolveSourcebotToken());
  // The token is resolved first, so a missing token fails before any request is sent.
  TOLVO_TRY(resp, sourcebotSearch(client, "https://" + host, key, request));
  printSourcebotResults(out, resp, withStats);
  return {};
}

}  // namespace tolvo::tools
