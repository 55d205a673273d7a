#include "forgejo/client.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_forgejo.h"
#include "fakes/recording_server.h"
#include "fakes/scoped_env.h"
#include "forgejo/issues.h"
#include "forgejo/pulls.h"

namespace tolvo::forgejo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeForgejo;
using testing::ScopedEnv;

class RequestPath : public ::testing::Test {
 protected:
  FakeForgejo forgejo;
  ScopedEnv env{{"SSL_CERT_FILE", forgejo.caFile()}, {"SSL_CERT_DIR", std::nullopt}};
};

TEST_F(RequestPath, MethodsHeadersAndBodies) {
  forgejo.answer("/api/v1/repos/o/n/issues/7", 200, R"({"number":7})");
  forgejo.answer("/api/v1/repos/o/n/issues", 201, R"({"number":8})");
  forgejo.answer("/api/v1/repos/o/n/pulls/3", 200, "{}");

  // Trailing slashes of the base URL go; one leading slash of the path goes.
  const std::string base = forgejo.baseURL() + "//";
  auto got = forgejoGet(base, "/repos/o/n/issues/7", "secret");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"number":7})");
  // Query text goes out unescaped; what a URL cannot carry is refused before anything is sent.
  auto spaced = forgejoGet(base, "repos/o/n/issues/7?state=a b", "secret");
  ASSERT_FALSE(spaced);
  EXPECT_THAT(spaced.error().message(),
              StartsWith("Get \"" + forgejo.baseURL() + "/api/v1/repos/o/n/issues/7?state=a b\": "));
  ASSERT_TRUE(forgejoGet(base, "repos/o/n/issues/7?state=<all>&x=%2F", "secret"));
  auto posted = forgejoPost(base, "repos/o/n/issues", "secret", R"({"title":"t"})");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"number":8})");
  auto patched = forgejoPatch(forgejo.baseURL(), "/repos/o/n/pulls/3", "secret", "");
  ASSERT_TRUE(patched) << patched.error().message();
  EXPECT_EQ(patched->status, 200);

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/issues/7");
  EXPECT_EQ(reqs[0].header("Authorization"), "token secret");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 0u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].target, "/api/v1/repos/o/n/issues/7?state=<all>&x=%2F");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].target, "/api/v1/repos/o/n/issues");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].header("Accept"), "application/json");
  EXPECT_EQ(reqs[2].header("Authorization"), "token secret");
  EXPECT_EQ(reqs[2].body, R"({"title":"t"})");
  EXPECT_EQ(reqs[3].method, "PATCH");
  EXPECT_EQ(reqs[3].target, "/api/v1/repos/o/n/pulls/3");
  EXPECT_EQ(reqs[3].header("Content-Type"), "application/json") << "an empty body is still a body";
}

TEST_F(RequestPath, StatusesAreJudgedBelow300) {
  forgejo.answer("/api/v1/missing", 404, "  {\"message\":\"not found\"}\n\n");
  forgejo.answer("/api/v1/empty", 204, "");
  forgejo.answer("/api/v1/moved", 304, "");
  forgejo.answer("/api/v1/broken", 502, "<html><body>Bad Gateway</body></html>\n", "text/html");

  forgejoClient client(forgejo.baseURL(), "t");
  auto missing = client.doRequest("GET", "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(Forgejo returned HTTP 404: {"message":"not found"})");

  auto empty = client.doRequest("DELETE", "/empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");

  auto moved = client.doRequest("GET", "moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Forgejo returned HTTP 304: ");

  auto broken = forgejoPost(forgejo.baseURL(), "broken", "t", "{}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "Forgejo returned HTTP 502: <html><body>Bad Gateway</body></html>");
}

TEST_F(RequestPath, TransportFailuresKeepTheClientsWords) {
  // A server that never answers is given up after the client's limit.
  forgejo.hang("/api/v1/slow");
  auto slow = forgejoClient(forgejo.baseURL(), "t", 300ms).doRequest("GET", "slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "Get \"" + forgejo.baseURL() + "/api/v1/slow\": request timed out after 300ms");

  // The shorthands take the process-wide limit.
  auto saved = requestTimeout();
  EXPECT_EQ(saved, 15s);
  setRequestTimeout(200ms);
  auto viaGet = forgejoGet(forgejo.baseURL(), "slow", "t");
  setRequestTimeout(saved);
  ASSERT_FALSE(viaGet);
  EXPECT_THAT(viaGet.error().message(), HasSubstr("request timed out after 200ms"));

  // Nothing listens: the error names the request.
  testing::RecordingServer closed;
  const int port = closed.port();
  closed.stop();
  auto refused = forgejoPost("https://127.0.0.1:" + std::to_string(port), "x", "t", "{}");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("Post \"https://127.0.0.1:" + std::to_string(port) + "/api/v1/x\": "));
}

TEST_F(RequestPath, CertificatesAreChecked) {
  forgejo.answer("/api/v1/x", 200, "{}");
  testing::TempDir other;
  auto foreign = testing::makeTestCertificates(other.path());
  ScopedEnv untrusted{{"SSL_CERT_FILE", foreign.caFile}};
  auto got = forgejoGet(forgejo.baseURL(), "x", "t");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("Get \"" + forgejo.baseURL() + "/api/v1/x\": "));
  EXPECT_TRUE(forgejo.requests().empty());
}

TEST_F(RequestPath, Redirects) {
  // Followed, and the final answer is the one judged.
  forgejo.redirect("/api/v1/old", "/api/v1/new", 301);
  forgejo.answer("/api/v1/new", 200, R"({"ok":true})");
  auto moved = forgejoGet(forgejo.baseURL(), "old", "t");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, R"({"ok":true})");
  forgejo.redirect("/api/v1/gone", "/api/v1/nowhere", 302);
  auto gone = forgejoGet(forgejo.baseURL(), "gone", "t");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Forgejo returned HTTP 404: 404 page not found");

  // A loop ends with an error instead of going round for ever.
  forgejo.redirect("/api/v1/loop", "/api/v1/loop");
  auto loop = forgejoGet(forgejo.baseURL(), "loop", "t");
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("redirects"));

  // A redirect from HTTPS to plain HTTP is refused: nothing, least of all the token, travels in
  // the clear.
  testing::RecordingServer elsewhere;
  elsewhere.answer("/landing", {200, "{}"});
  forgejo.redirect("/api/v1/away", elsewhere.url() + "/landing");
  auto away = forgejoGet(forgejo.baseURL(), "away", "secret");
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error().message(), HasSubstr("protocol"));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(RequestPath, FamilyBuildingBlocks) {
  // newPostRequest: a prepared POST with all three JSON headers, sent by the caller.
  forgejo.answer("/api/v1/repos/o/n/actions/workflows/ci.yml/dispatches", 204, "");
  auto request = newPostRequest(
      forgejo.baseURL() + "/api/v1/repos/o/n/actions/workflows/ci.yml/dispatches", "tk",
      R"({"ref":"main"})");
  ASSERT_TRUE(request) << request.error().message();
  auto sent = exchange(base::HttpClient(), *request);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->status, 204);
  EXPECT_FALSE(newPostRequest("://no scheme", "tk", ""));

  // The admin rows label every request as JSON and may authenticate with a password.
  forgejo.answer("/api/v1/admin/users", 200, "[]");
  auto admin = buildRequest("GET", apiURL(forgejo.baseURL(), "/admin/users"), std::nullopt,
                            {.authorization = basicAuthorization("claude-ops-1", "pw"),
                             .contentTypeAlways = true});
  auto got = exchange(forgejoClient(forgejo.baseURL(), "").http, admin);
  ASSERT_TRUE(got) << got.error().message();

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tk");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"ref":"main"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("Authorization"), "Basic Y2xhdWRlLW9wcy0xOnB3");

  // Base64 padding for each remainder.
  EXPECT_EQ(basicAuthorization("a", ""), "Basic YTo=");
  EXPECT_EQ(basicAuthorization("ab", ""), "Basic YWI6");
  EXPECT_EQ(basicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(apiURL("https://h", "x"), apiURL("https://h", "/x"));
  EXPECT_EQ(apiURL("https://h", "//x"), "https://h/api/v1//x") << "only one slash is dropped";
  EXPECT_EQ(trimTrailingSlashes("https://h///"), "https://h");
  EXPECT_EQ(baseURLForHost("forgejo.example:3000"), "https://forgejo.example:3000");
}

TEST(Decoding, RecordsTakeWhatTheyNameAndLeaveTheRestEmpty) {
  auto json = parseBody(R"({"number":12,"title":"T","state":"open","body":null,
      "user":{"login":"ana","id":4},"created_at":"2026-03-04T23:30:00.5-05:00",
      "html_url":"https://h/o/n/issues/12","labels":[{"name":"bug"}]})");
  ASSERT_TRUE(json);
  auto issue = decodeIssue(*json);
  ASSERT_TRUE(issue) << issue.error().message();
  EXPECT_EQ(issue->Number, 12);
  EXPECT_EQ(issue->Body, "");
  EXPECT_EQ(issue->UserLogin, "ana");
  EXPECT_EQ(issue->CreatedAt.offsetSeconds, -5 * 3600);
  EXPECT_EQ(base::formatRFC3339(issue->CreatedAt), "2026-03-04T23:30:00-05:00");

  auto bare = decodeIssue(*parseBody(R"({"user":null})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Number, 0);
  EXPECT_EQ(bare->UserLogin, "");
  EXPECT_TRUE(bare->CreatedAt.isZero());

  auto pr = decodePullRequest(*parseBody(
      R"({"number":3,"head":{"ref":"feat/x","sha":"abc"},"base":{"ref":"main"},"user":{"login":"bo"}})"));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->HeadRef, "feat/x");
  EXPECT_EQ(pr->BaseRef, "main");
  EXPECT_EQ(pr->UserLogin, "bo");
}

TEST(Decoding, ShapesThatDoNotFitAreErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"<html>502</html>", "invalid character '<' looking for beginning of value"},
      {R"({"number":1,"title":"cut)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"number":"7"})", "json: cannot unmarshal string into field number of type int64"},
      {R"({"number":1.5})", "json: cannot unmarshal number 1.5 into field number of type int64"},
      {R"({"user":"ana"})", "json: cannot unmarshal string into field user of type object"},
      {R"({"user":{"login":5}})", "json: cannot unmarshal number into field login of type string"},
      {R"({"created_at":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"created_at":1})", "json: cannot unmarshal number into field created_at of type time.Time"},
      {"[1]", "json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    auto got = decodeBody(c.body, "parsing response", decodeIssue);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), std::string("parsing response: ") + c.error) << c.body;
  }

  auto decodeIssues = [](const base::Json& v) {
    return decodeList<issueResponse>(v, "[]forgejo.issueResponse", decodeIssue);
  };
  auto notAList = decodeBody(R"({"number":1})", "parsing response", decodeIssues);
  ASSERT_FALSE(notAList);
  EXPECT_EQ(notAList.error().message(),
            "parsing response: json: cannot unmarshal object into Go value of type []forgejo.issueResponse");
  auto none = decodeBody("null", "parsing response", decodeIssues);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto badItem = decodeBody(R"([{"number":1},{"number":true}])", "parsing response", decodeIssues);
  ASSERT_FALSE(badItem);
  EXPECT_EQ(badItem.error().message(),
            "parsing response: json: cannot unmarshal bool into field number of type int64");
}

TEST(Output, NumbersPaddingAndTitleCuts) {
  struct NumberCase {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const NumberCase numbers[] = {
      {"7", 7},          {"+7", 7},       {"007", 7},        {"9223372036854775807", INT64_MAX},
      {"0", {}},         {"-3", {}},      {"x1", {}},        {"1x", {}},
      {"", {}},          {"+", {}},       {" 7", {}},        {"7 ", {}},
      {"0x10", {}},      {"1_000", {}},   {"9223372036854775808", {}}, {"-0", {}},
  };
  for (const auto& c : numbers) EXPECT_EQ(parsePositiveNumber(c.text), c.value) << c.text;

  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("abcdef", 4), "abcdef");
  EXPECT_EQ(padRight("äö", 4), "äö  ") << "characters, not bytes, fill the width";
  EXPECT_EQ(padRight("\xff", 2), "\xff ") << "a stray byte counts as one character";

  EXPECT_EQ(cutTitle(std::string(49, 'a'), 50), std::string(49, 'a'));
  EXPECT_EQ(cutTitle(std::string(50, 'a'), 50), std::string(46, 'a') + "...");
  EXPECT_EQ(cutTitle(std::string(39, 'a'), 40), std::string(39, 'a'));
  EXPECT_EQ(cutTitle(std::string(40, 'a'), 40), std::string(36, 'a') + "...");
}

}  // namespace
}  // namespace tolvo::forgejo
