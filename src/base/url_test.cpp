/*
 * Tests how parseURL splits each part, the messages it gives when it fails, and the escaping
 * helpers, checking each against fixed strings.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

TEST(URLParse, Parts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
  };
  // Cases cover a port and a fragment, an upper-case scheme and host (only the scheme is lowered),
  // bracketed IPv6 with and without a port, userinfo that must stay out of host, and text without
  // "//", which is all path.
  const Case cases[] = {
      {"https://forgejo.example.org:3000/api?x=1#f", "https", "forgejo.example.org:3000",
       "forgejo.example.org", "3000", "/api", "x=1"},
      {"HTTP://Host.Example/", "http", "Host.Example", "Host.Example", "", "/", ""},
      {"https://[::1]:8443", "https", "[::1]:8443", "::1", "8443", "", ""},
      {"https://[fe80::1]/x", "https", "[fe80::1]", "fe80::1", "", "/x", ""},
      {"ssh://git@host:2222/owner/name", "ssh", "host:2222", "host", "2222", "/owner/name", ""},
      {"forgejo.example.org", "", "", "", "", "forgejo.example.org", ""},  // no scheme, no host
      {"owner/name", "", "", "", "", "owner/name", ""},
      {"http://u:p@h/p", "http", "h", "h", "", "/p", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->rawQuery, c.query) << c.text;
  }
  // With a scheme and no slash after it, the rest is kept as the opaque part.
  auto mail = parseURL("mailto:someone@example.org");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->opaque, "someone@example.org");
}

TEST(URLParse, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // "git@host:owner/name" has no scheme because '@' ends the scheme scan, so its colon falls in
  // the first path segment and is refused.
  const Case cases[] = {
      {"::", "parse \"::\": missing protocol scheme"},
      {"git@host:owner/name", "parse \"git@host:owner/name\": first path segment in URL cannot contain colon"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {"http://bad host/", "parse \"http://bad host/\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message(), c.message);
  }
}

TEST(URLEscape, PathSegmentsAndQueries) {
  // Path escaping keeps ':' but turns '!', '#', '/', ';', ',', '?' and space into %XX, and it
  // escapes each UTF-8 byte of "é" separately.
  EXPECT_EQ(pathEscape("!room:example.org"), "%21room:example.org");
  EXPECT_EQ(pathEscape("#a/b;c,d?e f~_.-@&=+$"), "%23a%2Fb%3Bc%2Cd%3Fe%20f~_.-@&=+$");
  EXPECT_EQ(pathEscape("é"), "%C3%A9");
  // Query escaping also encodes '/', and it turns a space into '+' rather than %20.
  EXPECT_EQ(queryEscape("refs/heads/feat x"), "refs%2Fheads%2Ffeat+x");
  EXPECT_EQ(queryEscape("{a=\"1\"} |~ \"x\""), "%7Ba%3D%221%22%7D+%7C~+%22x%22");
  EXPECT_EQ(encodeQuery({{"direction", "forward"}, {"q", "a&b"}}), "direction=forward&q=a%26b");
  // An empty list gives an empty string, with no stray '&'.
  EXPECT_EQ(encodeQuery({}), "");
}

}  // namespace
}  // namespace tolvo::base
