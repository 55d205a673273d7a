/*
 * Runs the search and codesearch commands end to end through a freshly built command tree, against
 * recording fake servers that send canned bodies and keep every request for later checks. Each
 * fixture points HOME at a temporary directory and sets the key and URL variables through scoped
 * overrides, so no test reads the real user's configuration. Typesense tests talk plain HTTP
 * through TYPESENSE_URL. Codesearch tests generate certificates, serve TLS and point SSL_CERT_FILE
 * at the test CA, because the codesearch host is reached over https. Assertions compare whole
 * stdout, stderr and error texts, so any change in formatting shows up here.
 */
#include "tools/search.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/command.h"
#include "fakes/recording_server.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "fakes/tls.h"
#include "tools/commands.h"

namespace tolvo::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CannedAnswer;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::TempDir;

// Result of one command run: the error message of a failed run, plus everything written to
// standard output and standard error.
struct Outcome {
  std::string error;  // "" on success
  std::string out, err;
};

// A new root command is built and every tool command registered on each call, so flag values from
// one run cannot carry into the next; standard input is an empty stream.
Outcome runTolvo(const cli::Args& args) {
  cli::Command root("tolvo", "test root");
  addCommands(root);
  std::ostringstream out, err;
  std::istringstream in;
  auto st = cli::execute(root, args, out, err, in);
  return {st ? "" : st.error().message(), out.str(), err.str()};
}

// Canned JSON answer; the status defaults to 200, the only status the Typesense search accepts as
// success.
CannedAnswer json(std::string body, int status = 200) {
  return {status, std::move(body), "application/json"};
}

// Runs the same seven cases against both key lookups. A set variable wins over the file and is
// returned untrimmed, even with blanks around it. An empty variable counts as unset and falls back
// to the file, whose content is trimmed of blanks, tabs and line endings. A file that is blank
// after trimming, a missing file or an empty HOME all end in the lookup's missing-key message.
TEST(SearchKeys, EnvironmentThenFileUnderHome) {
  struct Lookup {
    const char* variable;
    const char* file;
    Result<std::string> (*resolve)();
    std::string missing;
  } lookups[] = {
      {"TYPESENSE_API_KEY", "typesense-token", resolveTypesenseToken,
       "no Typesense token found; set TYPESENSE_API_KEY or write token to "
       "~/.config/tolvo/typesense-token"},
      {"SOURCEBOT_TOKEN", "sourcebot-token", resolveSourcebotToken,
       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
       "~/.config/tolvo/sourcebot-token"},
  };
  // env nullopt means the variable is unset, which is not the same as set to "".
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;  // nullopt: no file
    bool withHome;
    std::string want;  // "" means the missing-key error
  } cases[] = {
      {" env key ", "file-key", true, " env key "},  // the variable is taken as it is
      {"", "file-key\n", true, "file-key"},
      {std::nullopt, "  \tfile-key \r\n", true, "file-key"},
      {std::nullopt, "", true, ""},
      {std::nullopt, " \n", true, ""},
      {std::nullopt, std::nullopt, true, ""},
      {std::nullopt, "file-key", false, ""},
  };
  for (const auto& l : lookups) {
    for (const auto& c : cases) {
      // A new home for every case, so a file written for one case is gone in the next.
      TempDir home;
      if (c.file) home.write(std::string(".config/tolvo/") + l.file, *c.file);
      // With an empty HOME the file written into the temporary directory is out of reach, which
      // the last case checks.
      ScopedEnv env{{l.variable, c.env}, {"HOME", c.withHome ? home.str() : ""}};
      auto key = l.resolve();
      SCOPED_TRACE(std::string(l.variable) + " / " + c.file.value_or("(none)"));
      if (c.want.empty()) {
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), l.missing);
      } else {
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(*key, c.want);
      }
    }
  }
}

// TYPESENSE_URL points at the fake, so any --host given is ignored. Members are built in
// declaration order: home_ and server_ must exist before env_ reads home_.str() and server_.url().
class TypesenseSearch : public ::testing::Test {
 protected:
  // Keyed by the path without the query string; the recorded targets do carry the query.
  void answer(const std::string& coll, CannedAnswer a) {
    server_.answer("/collections/" + coll + "/documents/search", std::move(a));
  }
  // Targets of every recorded request, in the order they arrived, across all runs of the test.
  std::vector<std::string> targets() const {
    std::vector<std::string> t;
    for (const auto& r : server_.requests()) t.push_back(r.target);
    return t;
  }

  TempDir home_;
  RecordingServer server_;
  ScopedEnv env_{{"HOME", home_.str()}, {"TYPESENSE_API_KEY", "ts-key"},
                 {"TYPESENSE_URL", server_.url()}};
};

TEST_F(TypesenseSearch, PrintsEveryCollectionInOrder) {
  answer("forgejo_issues", json(R"({"found": 7, "hits": [
      {"document": {"repo": "kobu/monorepo", "kind": "issue", "title": "Queue drains twice",
                    "state": "open", "url": "https://forgejo.kobu.dev/kobu/monorepo/issues/12"}},
      {"document": {"repo": "kobu/infra", "kind": "pr", "title": "Bump loki", "state": "closed",
                    "url": 5}}]})"));
  answer("jellyfin_media", json(R"({"found": 5, "hits": [
      {"document": {"title": "Brazil", "kind": "movie", "year": 1985, "url": "http://jf/1"}},
      {"document": {"title": "1984", "kind": "movie", "year": "1984"}},
      {"document": {"title": "Zero", "kind": "series", "year": 0}},
      {"document": {"title": "Frac", "kind": "movie", "year": 1999.9}},
      {"document": {"title": 5, "kind": "movie", "year": null}}]})"));
  answer("audiobookshelf_items", json(R"({"found": 2, "hits": [
      {"document": {"title": "The Dispossessed", "author": "Ursula K. Le Guin", "kind": "book",
                    "url": "http://abs/9"}},
      {"document": {"title": "Anonymous", "kind": "podcast", "author": ""}}]})"));

  // --host is ignored because TYPESENSE_URL is set. --per-page 3 goes into every request. The
  // query is form-encoded (space to +, & to %26), and the commas in query_by become %2C.
  Outcome r = runTolvo({"search", "le guin & co", "--per-page", "3", "--host", "ignored.invalid:1"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "## Forgejo issues/PRs (7 result(s))\n\n"
            "  [kobu/monorepo/issue] Queue drains twice (open)\n"
            "  https://forgejo.kobu.dev/kobu/monorepo/issues/12\n\n"
            "  [kobu/infra/pr] Bump loki (closed)\n\n"
            "## Jellyfin media (5 result(s))\n\n"
            "  [movie] Brazil (1985)\n  http://jf/1\n\n"
            "  [movie] 1984\n\n"
            "  [series] Zero\n\n"
            "  [movie] Frac (1999)\n\n"
            "  [movie] \n\n"
            "## AudiobookShelf (2 result(s))\n\n"
            "  [book] The Dispossessed \u2014 Ursula K. Le Guin\n  http://abs/9\n\n"
            "  [podcast] Anonymous\n\n");

  // One request per collection, in table order.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/collections/forgejo_issues/documents/search"
                           "?per_page=3&q=le+guin+%26+co&query_by=title%2Cbody",
                           "/collections/jellyfin_media/documents/search"
                           "?per_page=3&q=le+guin+%26+co&query_by=title%2Coverview",
                           "/collections/audiobookshelf_items/documents/search"
                           "?per_page=3&q=le+guin+%26+co&query_by=title%2Cauthor%2Cdescription",
                       }));
  // Each request is a GET with the key in the X-TYPESENSE-API-KEY header and no body.
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("X-TYPESENSE-API-KEY"), "ts-key");
    EXPECT_EQ(req.body, "");
  }
}

// Flags given out of order still search in table order. With found 0 in every collection, the
// output is the single line "No results.".
TEST_F(TypesenseSearch, SelectionKeepsTableOrder) {
  for (const char* coll : {"forgejo_issues", "jellyfin_media", "audiobookshelf_items"}) {
    answer(coll, json(R"({"found": 0, "hits": []})"));
  }
  Outcome r = runTolvo({"search", "--abs", "--forgejo", "x"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "No results.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/collections/forgejo_issues/documents/search?per_page=10&q=x&query_by=title%2Cbody",
                           "/collections/audiobookshelf_items/documents/search"
                           "?per_page=10&q=x&query_by=title%2Cauthor%2Cdescription",
                       }));

  // The fake keeps requests across runs, so a second run that selects only Jellyfin brings the
  // total to three.
  ASSERT_EQ(runTolvo({"search", "--jellyfin", "y"}).error, "");
  EXPECT_EQ(targets().back(), "/collections/jellyfin_media/documents/search?per_page=10&q=y&query_by=title%2Coverview");
  EXPECT_EQ(targets().size(), 3u);
}

// A 404 for the unserved collection and a `found` of the wrong type each become a warn line on
// stderr naming the collection's label. The run still succeeds and prints only the Forgejo
// section.
TEST_F(TypesenseSearch, AFailingCollectionIsAWarning) {
  // jellyfin_media is not served: the fake answers 404.
  answer("forgejo_issues", json(R"({"found": 1, "hits": [{"document": {"repo": "r", "kind": "issue",
                                    "title": "t", "state": "open"}}]})"));
  answer("audiobookshelf_items", json(R"({"found": "many"})"));
  Outcome r = runTolvo({"search", "x"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "## Forgejo issues/PRs (1 result(s))\n\n  [r/issue] t (open)\n\n");
  EXPECT_EQ(r.err,
            "warn: Jellyfin media: Typesense returned HTTP 404: 404 page not found\n"
            "warn: AudiobookShelf: parsing response: json: cannot unmarshal string into field "
            "found of type int64\n");
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Only 200 counts. A 200 with truncated JSON is a parse warning. A 503, and even a 201, are HTTP
// warnings carrying the trimmed body. With all three failing, stdout says "No results." and the
// run still succeeds.
TEST_F(TypesenseSearch, EveryCollectionFailing) {
  answer("forgejo_issues", json("{", 200));
  answer("jellyfin_media", json("  overloaded \n", 503));
  answer("audiobookshelf_items", json(R"({"found": 0})", 201));  // only 200 counts
  Outcome r = runTolvo({"search", "x"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "No results.\n");
  EXPECT_EQ(r.err,
            "warn: Forgejo issues/PRs: parsing response: unexpected end of JSON input\n"
            "warn: Jellyfin media: Typesense returned HTTP 503: overloaded\n"
            "warn: AudiobookShelf: Typesense returned HTTP 201: {\"found\": 0}\n");

  // Nobody listening: the client's own error, per collection.
  RecordingServer gone;
  // The URL of a server that was then stopped refuses connections. The warning starts with the
  // client's error naming the full request URL, and only that prefix is checked because the rest
  // comes from the system.
  const std::string url = gone.url();
  gone.stop();
  ScopedEnv env{{"TYPESENSE_URL", url}};
  r = runTolvo({"search", "--forgejo", "x"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "No results.\n");
  EXPECT_THAT(r.err, StartsWith("warn: Forgejo issues/PRs: Get \"" + url +
                                "/collections/forgejo_issues/documents/search?per_page=10&q=x&"
                                "query_by=title%2Cbody\": "));
}

TEST_F(TypesenseSearch, HostWithoutURLAndMissingKey) {
  answer("forgejo_issues", json(R"({"found": 0, "hits": []})"));
  ScopedEnv env{{"TYPESENSE_URL", ""}};
  Outcome r = runTolvo({"search", "--forgejo", "--host", "127.0.0.1:" + std::to_string(server_.port()), "x"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(server_.requests().size(), 1u);

  // Unsetting the key fails the command before any request is sent, so the recorded count stays at
  // one.
  ScopedEnv noKey{{"TYPESENSE_API_KEY", std::nullopt}};
  r = runTolvo({"search", "x"});
  EXPECT_EQ(r.error, "no Typesense token found; set TYPESENSE_API_KEY or write token to "
                     "~/.config/tolvo/typesense-token");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server_.requests().size(), 1u);  // nothing more was asked

  EXPECT_EQ(runTolvo({"search"}).error, "accepts 1 arg(s), received 0");
  EXPECT_EQ(runTolvo({"search", "a", "b"}).error, "accepts 1 arg(s), received 2");
}

// certDir_ and home_ are declared before certs_, server_ and env_, so the initializer list can
// make the certificates first, start the TLS server with them, and only then point SSL_CERT_FILE
// at the test CA.
class Codesearch : public ::testing::Test {
 protected:
  Codesearch()
      : certs_(testing::makeTestCertificates(certDir_.path())),
        server_(certs_.certFile, certs_.keyFile),
        env_{{"HOME", home_.str()}, {"SOURCEBOT_TOKEN", "sb-key"}, {"SSL_CERT_FILE", certs_.caFile}} {}

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // --host is appended after the other arguments, so the query stays the first positional
  // argument.
  Outcome search(cli::Args extra) {
    cli::Args args = {"codesearch", "search"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--host", host()});
    return runTolvo(args);
  }

  TempDir certDir_, home_;
  testing::TestCertificates certs_;
  RecordingServer server_;
  ScopedEnv env_;
};

// Names are padded to 50 columns, then two blanks, then webUrl. The first name is 30 characters
// plus 20 blanks. "ünïcode" is 7 characters but 9 bytes and gets 43 blanks, so the width counts
// characters. A 60-character name is printed unpadded, and the display name is not shown.
TEST_F(Codesearch, Repos) {
  const std::string longName(60, 'r');
  server_.answer("/api/repos", json(R"([
      {"repoId": 1, "repoName": "forgejo.kobu.dev/kobu/monorepo", "repoDisplayName": "kobu/monorepo",
       "codeHostType": "gitea", "webUrl": "https://forgejo.kobu.dev/kobu/monorepo",
       "indexedAt": "2024-06-10T12:00:00Z"},
      {"repoId": 2, "repoName": "ünïcode", "webUrl": ""},
      {"repoName": ")" + longName + R"(", "webUrl": "u"}])"));
  // --host is inherited from the group, so it may come before the sub-command too.
  Outcome r = runTolvo({"codesearch", "--host", host(), "repos"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "forgejo.kobu.dev/kobu/monorepo" + std::string(20, ' ') +
                       "  https://forgejo.kobu.dev/kobu/monorepo\n"
                       "ünïcode" + std::string(43, ' ') + "  \n" +
                       longName + "  u\n");
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/repos");
  EXPECT_EQ(reqs[0].header("X-Sourcebot-Api-Key"), "sb-key");

  // An empty list prints "No repositories indexed.".
  server_.answer("/api/repos", json("[]"));
  r = runTolvo({"codesearch", "repos", "--host", host()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "No repositories indexed.\n");

  // Unlike Typesense, Sourcebot parse and HTTP failures fail the command itself; an object where a
  // list is expected is one such failure.
  server_.answer("/api/repos", json(R"({"repos": []})"));
  EXPECT_EQ(runTolvo({"codesearch", "repos", "--host", host()}).error,
            "parsing response: json: cannot unmarshal object into a list of repositories");
  // The error carries the body trimmed of surrounding blanks.
  server_.answer("/api/repos", json(" forbidden\n", 403));
  EXPECT_EQ(runTolvo({"codesearch", "repos", "--host", host()}).error,
            "Sourcebot returned HTTP 403: forbidden");
  // An extra positional argument is taken as an unknown sub-command of repos.
  EXPECT_EQ(runTolvo({"codesearch", "repos", "extra"}).error,
            "unknown command \"extra\" for \"tolvo codesearch repos\"");
}

TEST_F(Codesearch, RequestRecordLeavesOutZeros) {
  server_.answer("/api/search", json(R"({"files": [], "isSearchExhaustive": true})"));
  struct Case {
    cli::Args args;
    std::string body;
  } cases[] = {
      {{"lang:go \"a<b\""}, R"({"query":"lang:go \"a\u003cb\"","matches":5,"maxFileCount":10})"},
      {{"x", "--context", "0", "--files", "0"}, R"({"query":"x","matches":5})"},
      {{"x", "--matches", "0", "--context", "2", "--files", "3"},
       R"({"query":"x","contextLines":2,"maxFileCount":3})"},
  };
  for (const auto& c : cases) {
    Outcome r = search(c.args);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, "No results.\n");
    const auto req = server_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/search");
    EXPECT_EQ(req.header("X-Sourcebot-Api-Key"), "sb-key");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, c.body);
  }
  // The escaped form still carries the query unchanged.
  auto sent = base::parseJSON(server_.requests().front().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["query"], "lang:go \"a<b\"");
}

// A chunk is labelled with its first match line when it has match ranges (L42), else with its
// content start (L7, L3). Trailing newlines of the content are cut down to one. An empty language
// leaves out the "(...)" part, and an empty webUrl leaves out the URL line.
TEST_F(Codesearch, PrintsFilesAndChunks) {
  const std::string files = R"("files": [
      {"fileName": {"text": "src/agent/relay.cpp"}, "repository": "kobu/monorepo", "language": "C++",
       "webUrl": "https://x/relay.cpp", "branches": ["main"],
       "chunks": [
         {"content": "line40\nline41\nStatus relayCall(\n\n", "contentStart": {"lineNumber": 40},
          "matchRanges": [{"start": {"lineNumber": 42}}, {"start": {"lineNumber": 43}}]},
         {"content": "no ranges\n", "contentStart": {"lineNumber": 7}, "matchRanges": []}]},
      {"fileName": {"text": "README"}, "repository": "kobu/docs", "language": "", "webUrl": "",
       "chunks": [{"content": "relayCall", "contentStart": {"lineNumber": 3}}]}],
    "stats": {"totalMatchCount": 17, "actualMatchCount": 4, "fileCount": 9, "duration": 12345678901})";
  const std::string body =
      "## src/agent/relay.cpp  [kobu/monorepo]  (C++)\n"
      "   https://x/relay.cpp\n"
      "   L42: line40\nline41\nStatus relayCall(\n"
      "   L7: no ranges\n"
      "\n"
      "## README  [kobu/docs]\n"
      "   L3: relayCall\n"
      "\n";

  // A non-exhaustive search adds the truncation note to the heading. The stats line shows 2 files
  // printed out of fileCount 9 and totalMatchCount 17; actualMatchCount 4 is not shown. The
  // duration 12345678901 ns shows as 12345ms.
  server_.answer("/api/search", json("{" + files + R"(, "isSearchExhaustive": false})"));
  Outcome r = search({"relayCall", "--stats"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out,
            "# 17 match(es) across 9 file(s) (results truncated \u2014 use --files or narrow your "
            "query)\n\n" + body +
            "# stats: 2 files shown / 9 total, 17 matches, 12345ms, exhaustive=false\n");

  // Exhaustive and without --stats: a plain heading and no stats line.
  server_.answer("/api/search", json("{" + files + R"(, "isSearchExhaustive": true})"));
  r = search({"relayCall"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "# 17 match(es) across 9 file(s)\n\n" + body);

  // No files: no heading and no stats line either.
  server_.answer("/api/search", json(R"({"files": [], "isSearchExhaustive": false,
      "stats": {"totalMatchCount": 0, "fileCount": 0, "duration": 5}})"));
  r = search({"relayCall", "--stats"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "No results.\n");
}

// Sourcebot failures become the command's error, and nothing is written to stdout.
TEST_F(Codesearch, Failures) {
  server_.answer("/api/search", json(" boom \n", 500));
  Outcome r = search({"x"});
  EXPECT_EQ(r.error, "Sourcebot returned HTTP 500: boom");
  EXPECT_EQ(r.out, "");

  // An HTML body with status 200 still fails, at parsing.
  server_.answer("/api/search", {200, "<html>", "text/html"});
  EXPECT_THAT(search({"x"}).error, StartsWith("parsing response: invalid character '<'"));
  server_.answer("/api/search", json(R"({"files": [{"chunks": [{"contentStart": {"lineNumber": "7"}}]}]})"));
  EXPECT_EQ(search({"x"}).error,
            "parsing response: json: cannot unmarshal string into field lineNumber of type int64");

  // Without a key, both sub-commands fail before sending anything, so the request count stays
  // unchanged.
  const size_t asked = server_.requests().size();
  ScopedEnv noKey{{"SOURCEBOT_TOKEN", std::nullopt}};
  EXPECT_EQ(search({"x"}).error, "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                                 "~/.config/tolvo/sourcebot-token");
  EXPECT_EQ(runTolvo({"codesearch", "repos", "--host", host()}).error,
            "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
            "~/.config/tolvo/sourcebot-token");
  EXPECT_EQ(server_.requests().size(), asked);
  EXPECT_EQ(runTolvo({"codesearch", "search"}).error, "accepts 1 arg(s), received 0");
}

}  // namespace
}  // namespace tolvo::tools
