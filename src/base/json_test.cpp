/*
 * Checks the JSON layer by exact text. It covers the writer's output for sorted maps, ordered
 * records, indenting, string escapes and doubles. For parseJSON it covers round trips, replacement
 * characters, Go-worded errors, the depth limit and a seeded random sweep. It also covers prefix
 * reading in parseFirstJSON and the typed getters on one shared parsed record. Expectations are
 * literal strings, so any change in the writer's output or in an error message fails here as a
 * text mismatch.
 */
#include "base/json.h"
#include "base/text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

// ---- writing ----

TEST(ToJSON, MapsSortKeysAndRecordsKeepFieldOrder) {
  // Keys sort by byte value, so "Beta" comes before "alpha" because uppercase letters sort before
  // lowercase ones, and the multibyte "é" lands after every ASCII key.
  Json map = {{"zeta", 1}, {"alpha", Json::array({true, nullptr})}, {"Beta", "x"}, {"é", 2}};
  EXPECT_EQ(toJSON(map), R"({"Beta":"x","alpha":[true,null],"zeta":1,"é":2})");

  // Fields come out in the order they were set (zeta, alpha, mid), not sorted, and empty
  // containers print as {} and [] with nothing inside.
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = OrderedJson::object();
  record["mid"] = OrderedJson::array();
  EXPECT_EQ(toJSON(record), R"({"zeta":1,"alpha":{},"mid":[]})");
}

TEST(ToJSON, IndentsLikeMarshalIndent) {
  OrderedJson record;
  record["name"] = "slot-1";
  record["tags"] = {"a", "b"};
  record["empty"] = OrderedJson::object();
  record["none"] = OrderedJson::array();
  record["nested"] = {{"n", 1}};
  // With an indent each element gets its own line and a colon gets one following space, but empty
  // containers stay as {} and [] on one line.
  const JsonStyle twoSpaces{.indent = 2};
  EXPECT_EQ(toJSON(record, twoSpaces),
            "{\n"
            "  \"name\": \"slot-1\",\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"n\": 1\n"
            "  }\n"
            "}");
  // Indent 0 still breaks lines but adds no spaces, and a scalar has nothing to break, so it
  // prints bare even with an indent.
  EXPECT_EQ(toJSON(Json::array({1, 2}), JsonStyle{.indent = 0}), "[\n1,\n2\n]");
  EXPECT_EQ(toJSON(Json(5), twoSpaces), "5");
}

TEST(ToJSON, EscapesStringsLikeGo) {
  struct Case {
    std::string in, plain, html;
  };
  // Each case gives the input, the default output and the output with escapeHTML. Only the < > &
  // case differs between the two styles, because all the other escapes apply in both. A slash, DEL
  // and valid non-ASCII pass through unescaped.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")",
       R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"é ✓ 😀", "\"é ✓ 😀\"", "\"é ✓ 😀\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toJSON(Json(c.in)), c.plain);
    EXPECT_EQ(toJSON(Json(c.in), JsonStyle{.escapeHTML = true}), c.html);
  }
  // Keys are strings like any other.
  EXPECT_EQ(toJSON(Json{{"<k>\n", 1}}, JsonStyle{.escapeHTML = true}), R"({"\u003ck\u003e\n":1})");
}

TEST(ToJSON, WritesNumbersLikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  // Whole doubles lose their fraction (12.0 prints "12") and negative zero keeps its sign. Both
  // cutoffs are checked on each side: 1e-6 is still plain while 9.99e-7 switches to exponent form,
  // and 1e20 is plain while 1e21 is not. Exponents carry no leading zero, so the output is "1e-7",
  // not "1e-07".
  const Case cases[] = {
      {12.0, "12"},
      {2.50, "2.5"},
      {1e3, "1000"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // The input is streamed after a failure so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(toJSON(Json(c.in)), c.want) << c.in;
  EXPECT_EQ(toJSON(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // A double cannot hold the unsigned maximum exactly, so seeing every digit shows that integers
  // are written as integers.
  EXPECT_EQ(toJSON(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // A binary value is written as a padded base64 string, as Go writes a byte slice.
  EXPECT_EQ(toJSON(Json::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");
}

// ---- reading ----

TEST(ParseJSON, ReadsBackWhatWeWrite) {
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,true,false,null],"b":{"c":"d\n\u2028"},"e":[],"f":{}})",
      R"("just a string")", "0", "-0.5", "1e-7", "[[[[]]]]", R"({"":""})",
  };
  for (const auto& text : texts) {
    auto v = parseJSON(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    EXPECT_EQ(toJSON(*v), text);
  }
}

TEST(ParseJSON, OrderedKeepsFieldOrderAndMapSortsKeys) {
  // The ordered parse keeps both levels as written, while a plain Json sorts nested keys too.
  const std::string text = R"({"b":1,"a":{"y":2,"x":3}})";
  EXPECT_EQ(toJSON(*parseOrderedJSON(text)), text);
  EXPECT_EQ(toJSON(*parseJSON(text)), R"({"a":{"x":3,"y":2},"b":1})");
  EXPECT_EQ(toJSON(*parseJSON(R"({"k":1,"k":2})")), R"({"k":2})");  // the last one wins
}

TEST(ParseJSON, AcceptsBlanksAroundTokens) {
  // Space, tab, carriage return and newline are accepted before, between and after tokens.
  auto v = parseJSON(" \t\r\n{ \"a\" : [ 1 , 2 ] } \n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(toJSON(*v), R"({"a":[1,2]})");
}

TEST(ParseJSON, ReplacesWhatGoReadsAsReplacementCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\ufffd" "b"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\ufffd"},
      {R"("\ud800\u0041")", "\ufffdA"},
      {R"("\ude00\ud83d")", "\ufffd\ufffd"},
      {R"("\ud800\ud83d\ude00")", "\ufffd😀"},
      {R"("\u00e9\/")", "é/"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Keys get the same replacement, so a lookup has to use the U+FFFD form.
  auto key = parseJSON("{\"k\xff\":1}");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->contains("k\ufffd"));
}

TEST(ParseJSON, TruncatedInputIsUnexpectedEnd) {
  // Blank input and every cut inside a container, escape, literal or number fail with the same
  // end-of-input message, never naming the last character seen.
  const std::string cuts[] = {"", "   ", "{", "[", "[1,", "{\"a\"", "{\"a\":", "{\"a\":1,",
                              "\"abc", "\"\\", "\"\\u12", "tru", "nul", "-", "1.", "1e", "1e+",
                              "[[[[", "{\"a\":[1,{\"b\":"};
  for (const auto& text : cuts) {
    auto v = parseJSON(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().message(), "unexpected end of JSON input") << text;
  }
}

TEST(ParseJSON, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in, want;
  };
  // Messages name the offending character and the parser state in Go's wording. A leading zero
  // ends the number, so "01" fails after the top-level value. Control characters are shown
  // escaped, and a bad hex digit in the second half of a pair is reported just as in the first.
  const Case cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 x", "invalid character 'x' after top-level value"},
      {"tRue", "invalid character 'R' in literal true (expecting 'r')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"\t\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\ud800\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
}

TEST(ParseJSON, NumbersBeyondTheTypesAreErrorsOrFloats) {
  // 1e400 overflows a double and is refused, and the message must quote the literal.
  auto huge = parseJSON("[1e400]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().message().find("1e400"), std::string::npos) << huge.error().message();

  auto big = parseJSON("99999999999999999999");  // past 64 bits: kept as a double
  ASSERT_TRUE(big.has_value());
  // Twenty nines round to the nearest double, which is exactly 1e20 and prints as
  // 100000000000000000000.
  EXPECT_EQ(toJSON(*big), "100000000000000000000");
  // The unsigned 64-bit maximum still fits an integer, so no digit is lost.
  EXPECT_EQ(toJSON(*parseJSON("18446744073709551615")), "18446744073709551615");
  // An exponent too small underflows to zero instead of failing.
  EXPECT_EQ(toJSON(*parseJSON("1e-400")), "0");
}

TEST(ParseJSON, DeepNestingIsRefusedNotFatal) {
  const std::string deep(100000, '[');
  // The first bracket past the limit fails with Go's depth message. One level over 10000 fails
  // even when every bracket is closed, and parseFirstJSON keeps the same limit.
  auto v = parseJSON(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "invalid character '[' exceeded max depth");
  EXPECT_FALSE(parseJSON(std::string(10001, '[') + std::string(10001, ']')).has_value());
  EXPECT_FALSE(parseFirstJSON(std::string(50000, '{')).has_value());

  // As deep as Go allows still works, both ways.
  const std::string limit = std::string(10000, '[') + std::string(10000, ']');
  // Exactly 10000 levels parse and write back unchanged, so the writer also copes with that depth.
  auto ok = parseJSON(limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(toJSON(*ok), limit);
}

TEST(ParseJSON, AnyInputEitherFailsOrReadsBackTheSame) {
  // Random short texts over JSON's own alphabet plus bytes that are not UTF-8; a fixed seed keeps
  // runs repeatable. Whatever parses must survive our writer and parse back equal.
  const std::string alphabet = "{}[]:,\"\\/ 0123456789.eE+-truefalsnlu\t\n\x01\xff\xc3\xa9\xe2";
  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined. Texts have 0 to 11
  // characters (next() % 12), and each character is picked from the value shifted right by 8.
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::uint32_t n = next() % 12; n > 0; --n) {
      text += alphabet[(next() >> 8) % alphabet.size()];
    }
    auto v = parseJSON(text);
    if (!v) continue;
    ++parsed;
    // Values are compared rather than text, since the writer may choose a different form, such as
    // a plain slash where the input escaped it.
    auto back = parseJSON(toJSON(*v));
    ASSERT_TRUE(back.has_value()) << quote(text) << ": " << back.error().message();
    EXPECT_EQ(*back, *v) << quote(text);
  }
  EXPECT_GT(parsed, 100);  // the alphabet does produce valid texts, so both paths are exercised
}

TEST(ParseFirstJSON, ReadsOneValueAndIgnoresTheRest) {
  struct Case {
    std::string in, want;
  };
  // Reading stops right after the first complete value even with no blank after it: "12abc" gives
  // 12, "truex" gives true, and the stray ] after [1] is never looked at.
  const Case cases[] = {
      {R"({"a":1} trailing junk)", R"({"a":1})"},
      {"[1]]", "[1]"},
      {"  12abc", "12"},
      {"truex", "true"},
      {R"("s"{)", R"("s")"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto v = parseFirstJSON(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(toJSON(*v), c.want);
  }
  // Without a complete first value, it fails with the same messages parseJSON gives.
  EXPECT_EQ(parseFirstJSON("  ").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(parseFirstJSON("[1").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(parseFirstJSON("]").error().message(),
            "invalid character ']' looking for beginning of value");
}

// ---- typed fields ----

class Fields : public ::testing::Test {
 protected:
  // The record is parsed once per test and holds every JSON type. It also holds edge cases: big is
  // past int64, ratio has a fraction, whole is written 2.0, and Shouted can only be reached by the
  // case-insensitive match.
  Json record = *parseJSON(R"({
    "name": "slot-1", "count": 42, "big": 18446744073709551615, "neg": -7,
    "ratio": 1.5, "whole": 2.0, "on": true, "nothing": null,
    "tags": ["a", null, "c"], "mixed": ["a", 1], "meta": {"k": "v"}, "list": [1],
    "Shouted": "yes"
  })");
};

TEST_F(Fields, ReadsPresentAbsentAndNullValues) {
  EXPECT_EQ(*getString(record, "name"), "slot-1");
  // Absent and null both give the zero value with no error, for every getter.
  EXPECT_EQ(*getString(record, "absent"), "");
  EXPECT_EQ(*getString(record, "nothing"), "");
  EXPECT_EQ(*getInt64(record, "count"), 42);
  EXPECT_EQ(*getInt64(record, "neg"), -7);
  EXPECT_EQ(*getInt64(record, "absent"), 0);
  EXPECT_TRUE(*getBool(record, "on"));
  EXPECT_FALSE(*getBool(record, "nothing"));
  // A null element in a string list becomes "", while the surrounding elements keep their places.
  EXPECT_EQ(*getStringList(record, "tags"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(getStringList(record, "absent")->empty());
  const Json* meta = *getObject(record, "meta");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(*getString(*meta, "k"), "v");
  EXPECT_EQ(*getObject(record, "absent"), nullptr);
  EXPECT_EQ((*getArray(record, "list"))->size(), 1u);
  // Field names match regardless of case when there is no exact match, as in Go.
  EXPECT_EQ(*getString(record, "shouted"), "yes");
  // "NAME" has no exact match, so the case-insensitive pass finds "name".
  EXPECT_EQ(*getString(record, "NAME"), "slot-1");
  // A null record has no fields at all.
  EXPECT_EQ(*getString(Json(), "name"), "");
}

TEST_F(Fields, WrongTypesAreErrors) {
  // Turns a result into its error text, or a marker when there is none, so an unexpected success
  // shows as a text mismatch instead of calling error() on a value.
  const auto message = [](const auto& result) {
    return result.has_value() ? std::string("(no error)") : result.error().message();
  };
  EXPECT_EQ(message(getString(record, "count")),
            "json: cannot unmarshal number into field count of type string");
  EXPECT_EQ(message(getString(record, "tags")),
            "json: cannot unmarshal array into field tags of type string");
  // Only int64 messages quote the number. 2.0 is refused even though it is whole, and the unsigned
  // maximum is refused because it is out of range.
  EXPECT_EQ(message(getInt64(record, "ratio")),
            "json: cannot unmarshal number 1.5 into field ratio of type int64");
  EXPECT_EQ(message(getInt64(record, "whole")),
            "json: cannot unmarshal number 2 into field whole of type int64");
  EXPECT_EQ(message(getInt64(record, "big")),
            "json: cannot unmarshal number 18446744073709551615 into field big of type int64");
  EXPECT_EQ(message(getInt64(record, "name")),
            "json: cannot unmarshal string into field name of type int64");
  EXPECT_EQ(message(getBool(record, "name")),
            "json: cannot unmarshal string into field name of type bool");
  // A wrong element reports the element type string, while a value that is not an array reports
  // []string.
  EXPECT_EQ(message(getStringList(record, "mixed")),
            "json: cannot unmarshal number into field mixed of type string");
  EXPECT_EQ(message(getStringList(record, "meta")),
            "json: cannot unmarshal object into field meta of type []string");
  EXPECT_EQ(message(getObject(record, "list")),
            "json: cannot unmarshal array into field list of type object");
  EXPECT_EQ(message(getArray(record, "meta")),
            "json: cannot unmarshal object into field meta of type array");
  // A record that is not an object fails before any key is looked up.
  EXPECT_EQ(message(getString(Json::array({1}), "name")),
            "json: cannot unmarshal array into an object");
}

TEST(FieldsOrdered, WorkOnRecordsToo) {
  auto record = parseOrderedJSON(R"({"id":"e1","seq":3,"final":false})");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*getString(*record, "id"), "e1");
  EXPECT_EQ(*getInt64(*record, "seq"), 3);
  EXPECT_FALSE(*getBool(*record, "final"));
  // The getters work on ordered records the same way, including refusing a number where a bool is
  // asked for.
  EXPECT_FALSE(getBool(*record, "seq").has_value());
}

}  // namespace
}  // namespace tolvo::base
